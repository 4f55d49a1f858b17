// The SIP rows' healing: the rows of every routed tenant made again where
// they are missing or route elsewhere, stray rows swept, one reload.
#include "tenants/scan_parts.h"

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/format.h"
#include "core/log.h"
#include "host/kamailio.h"
#include "store/did_routes.h"
#include "tenants/configure.h"
#include "tenants/report.h"

namespace vo::container_scan {
namespace {

using namespace tenant_report;

// Whether the scan looks after the tenant's SIP proxy rows: a stored tenant
// whose container runs with an address. One whose creation has not ended (still
// "uninitialized") is its creation's business; one without an address keeps
// the rows it has until it has one.
bool routed(const container_details& d) {
  return d.known && d.exists && d.actual_status == "running" && d.status != "uninitialized" &&
         !d.actual_address.empty();
}

// What the heal of the SIP proxy rows changed before its one reload.
struct sip_heal {
  bool changed = false;                        // rows written or removed: the proxy rereads them
  std::vector<const container_details*> made;  // tenants whose rows were made
};

// Whether the proxy may hold other rows than its database: true from the
// start of the process (an earlier one may have been killed between its
// writes and their reload) until a reload of the heal succeeds, and again
// after one fails.
std::atomic<bool> sip_reload_owed{true};

// Removes the name's rows without reload: whether rows went ("not configured"
// is none). Raises every other failure the removal answers.
bool removed_rows(const std::string& name) {
  Error removed = kamailio->RemoveDomainRows(name);
  if (removed && !KamailioNotConfigured(removed)) throw *removed;
  return !removed;
}

// Removes, without reload, the rows of every name of a tenant's shape that
// no stored tenant and no journal row holds: those of a tenant removed while
// the SIP database could not be reached. Left, they would refuse the rows of
// whichever tenant gets their address next. A database that cannot be read
// removes nothing and is an ERROR record; the next scan sweeps again.
void sweep_stray_sip_rows(sip_heal& heal) {
  Error failed = AsError([&] {
    for (const std::string& name : UnheldSipNames(kamailio->TenantNames())) {
      if (!adoptable_name(name)) continue;
      if (!removed_rows(name)) continue;
      heal.changed = true;
      log::Info(ordered_json{{"category", "CONFIGURATION"}, {"event", "stray-sip-rows-removed"}, {"name", name}});
    }
  });
  if (failed) {
    log::Error(
        ordered_json{{"category", "CONFIGURATION"}, {"event", "sip-rows-sweep-failed"}, {"error", failed->message()}});
  }
}

// Makes the rows of one routed tenant point at its address, without reload:
// the rows of unheld names on the address go first (their domain row would
// refuse the new one), then the tenant's own rows that route elsewhere, then
// the new rows under the domain they had (the host's for a tenant without
// rows). Raises the first failure.
void heal_tenant_sip_rows(const container_details& d, const KamailioRows* rows, sip_heal& heal) {
  const std::string domain = rows && !rows->domain.empty() ? rows->domain : PublishedDomain();
  for (const std::string& other : StraySipNames(d.name, d.actual_address)) {
    if (removed_rows(other)) heal.changed = true;
  }
  if (rows && removed_rows(d.name)) heal.changed = true;
  kamailio->CreateDomainRows(d.name, domain, d.actual_address);
  heal.changed = true;
  heal.made.push_back(&d);
}

// The heal's one reload. Rows made for a tenant with DID routes have a new
// identifier, which its dial plan rows must name: the dial plan is rebuilt.
// When the proxy refuses the reload, the rows made in this scan are removed
// again, as a creation whose reload failed removes its own, and each is an
// ERROR record: the next scan finds them missing and makes them again, so
// rows the running proxy never read are not left looking whole.
void reload_healed_sip_rows(const sip_heal& heal, scan_outcome& outcome) {
  if (!heal.changed && !sip_reload_owed) return;
  Error reload = AsError([] { kamailio->ReloadRows(); });
  sip_reload_owed = reload.has_value();
  if (!reload) {
    for (const container_details* d : heal.made) {
      if (!ListTenantDIDRoutes(d->uuid).empty()) outcome.rebuild_dial_plan = true;
    }
    return;
  }
  const std::string text = Format("kamailio reload failed: %s", reload->message());
  if (heal.made.empty()) {
    log::Error(ordered_json{{"category", "CONFIGURATION"}, {"event", "sip-rows-reload-failed"}, {"error", text}});
  }
  for (const container_details* d : heal.made) {
    std::string error = text;
    if (Error removed = kamailio->RemoveDomainRows(d->name); removed && !KamailioNotConfigured(removed)) {
      error = Format("\n%s\nkamailio-remove failed: %s", text, removed->message());
    }
    log::Error(
        audit("CONFIGURATION", "tenant-sip-domain-update-failed", User{}, "", d->uuid, d->name, {{"error", error}}));
  }
}

}  // namespace

// The SIP proxy rows of every routed tenant, compared with its address: rows
// that are missing or route elsewhere are made again. Rows of names no stored
// tenant and no journal row holds are swept first. Every write is made
// without reload and the proxy reloads once at the end, so a scan that heals
// many tenants waits out Kamailio's 5 seconds between dispatcher reloads once,
// not once a tenant. A failure is an ERROR record, and the next scan compares
// again, so a re-make that failed is retried instead of leaving the tenant
// without rows for good. A tenant that a journal row names is left to its
// settlement.
//
// Of stored tenants whose names differ only in letter case, which the SIP
// database takes for one domain, only one has rows made: the one the rows
// are registered under in its own spelling, else the first in byte order.
// Rows made for another would replace that one's.
void heal_sip_rows(const std::map<std::string, container_details>& by_name, const RecordedTenants& recorded,
                   const name_twins& twins, scan_outcome& outcome) {
  sip_heal heal;
  sweep_stray_sip_rows(heal);
  std::vector<std::string> names;
  for (const auto& [name, d] : by_name) {
    if (recorded.names.contains(name) || recorded.ids.contains(d.uuid)) continue;
    if (routed(d)) names.push_back(name);
  }
  std::vector<std::string> read = names;
  for (const auto& [folded, group] : twins) read.insert(read.end(), group.begin(), group.end());
  std::map<std::string, KamailioRows> found;
  Error unread = AsError([&] {
    if (!read.empty()) found = kamailio->GetRows(read);
  });
  if (unread) {
    log::Error(
        ordered_json{{"category", "CONFIGURATION"}, {"event", "sip-rows-read-failed"}, {"error", unread->message()}});
    names.clear();
  }
  std::set<std::string> left_out;
  for (const auto& [folded, group] : twins) {
    std::string holder = group.front();
    for (const std::string& name : group) {
      if (auto it = found.find(name); it != found.end() && !it->second.domain.empty()) {
        holder = name;
        break;
      }
    }
    for (const std::string& name : group)
      if (name != holder) left_out.insert(name);
  }
  std::erase_if(names, [&](const std::string& name) { return left_out.contains(name); });
  for (const std::string& name : names) {
    const container_details& d = by_name.at(name);
    auto it = found.find(name);
    const KamailioRows* rows = it == found.end() ? nullptr : &it->second;
    if (rows && KamailioRowsPointAt(*rows, name, rows->domain, d.actual_address)) continue;
    if (Error failed = AsError([&] { heal_tenant_sip_rows(d, rows, heal); })) {
      log::Error(audit("CONFIGURATION", "tenant-sip-domain-update-failed", User{}, "", d.uuid, d.name,
                       {{"error", failed->message()}}));
    }
  }
  reload_healed_sip_rows(heal, outcome);
}

}  // namespace vo::container_scan
