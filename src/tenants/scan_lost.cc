// A stored tenant whose container LXD no longer lists under its name: it
// follows the container its creation marked, renamed behind its back, or
// it is lost and removed.
#include "tenants/scan_parts.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "auth/api_keys.h"
#include "core/error.h"
#include "core/log.h"
#include "core/text.h"
#include "host/apache.h"
#include "host/kamailio.h"
#include "store/did_routes.h"
#include "store/init.h"
#include "store/tenants.h"
#include "tenants/configure.h"
#include "tenants/report.h"

namespace vo::container_scan {
namespace {

using namespace tenant_report;

// The container whose creation mark names the lost tenant, when exactly one
// does and its name is free: no other stored tenant holds it, compared
// ignoring case, and no journal row. A store put back from a copy taken
// before a rename names the tenant as it was, while LXD (and the SIP rows,
// the site on disk) carry it under the new name; `lxc copy` keeps the mark,
// so two containers with it name neither.
container_details* renamed_container(const container_details& lost, std::map<std::string, container_details>& by_name,
                                     const std::vector<LxdInstance>& listed, const RecordedTenants& recorded) {
  const LxdInstance* marked = nullptr;
  for (const LxdInstance& c : listed) {
    if (c.config.created_for != lost.uuid) continue;
    if (marked) return nullptr;
    marked = &c;
  }
  if (!marked || recorded.names.contains(marked->name)) return nullptr;
  auto found = by_name.find(marked->name);
  if (found == by_name.end() || found->second.known) return nullptr;
  const std::string lower = LowerAscii(marked->name);
  for (const auto& [name, d] : by_name) {
    if (d.known && d.uuid != lost.uuid && LowerAscii(name) == lower) return nullptr;
  }
  return &found->second;
}

// The lost tenant takes the name of its marked container: the store first
// (so that a failure later leaves it paired by name at the next scan), then
// the site, the SIP rows when they are still under the old name, and the
// firewall and dial plan rebuilt at the end of the scan. The container's
// entry becomes the tenant's, compared as any known tenant's.
void follow_renamed_container(container_details& lost, container_details& container, scan_outcome& outcome) {
  const std::string old_name = lost.name, new_name = container.name;
  SetTenantName(lost.uuid, new_name);
  apache->RemoveSite(old_name);
  GenerateVirtualHost(lost.uuid);
  KamailioDomain at_new = kamailio->GetDomain(new_name);
  if (at_new.Unreadable()) throw *at_new.error;
  if (at_new.Missing()) {
    KamailioDomain at_old = kamailio->GetDomain(old_name);
    if (at_old.Unreadable()) throw *at_old.error;
    if (at_old.Found()) kamailio->RenameDomain(old_name, new_name, at_old.domain);
  }
  if (!ListTenantDIDRoutes(lost.uuid).empty()) outcome.rebuild_dial_plan = true;
  outcome.rebuild_firewall = true;
  outcome.changed = true;
  log::Info(ordered_json{{"category", "CONFIGURATION"},
                         {"event", "tenant-name-follows-container"},
                         {"tenant", {{"uuid", lost.uuid}, {"name", new_name}}},
                         {"former_name", old_name}});
  push("container-renamed", lost.owner,
       {{"uuid", lost.uuid}, {"name", old_name}, {"before", old_name}, {"after", new_name}});
  container_details facts = std::move(container);
  container = std::move(lost);
  container.name = new_name;
  container.exists = true;
  container.actual_status = std::move(facts.actual_status);
  container.actual_system_name = std::move(facts.actual_system_name);
  container.actual_serial = std::move(facts.actual_serial);
  container.actual_version = std::move(facts.actual_version);
  container.actual_extensions = facts.actual_extensions;
  container.actual_address = std::move(facts.actual_address);
  container.actual_cpu_limit = facts.actual_cpu_limit;
  container.actual_memory_limit = facts.actual_memory_limit;
  container.actual_diskspace_limit = facts.actual_diskspace_limit;
}

}  // namespace

// A stored tenant whose container is gone: the host is cleaned as by a
// removal before the stored tenant goes, so that a failure leaves the tenant
// for the next scan to try again. A name made again later must find no stale
// site (which would skip its first configuration), no SIP rows (whose domain
// is unique) and no key of the old tenant.
void remove_and_notify(const container_details& d, scan_outcome& outcome) {
  apache->RemoveSite(d.name);
  remove_sip_domain(User{}, "", d.uuid, d.name);
  TenantApiKeyDel(d.uuid);
  if (!ListTenantDIDRoutes(d.uuid).empty()) outcome.rebuild_dial_plan = true;
  DeleteTenantRows(d.uuid);
  push("container-lost", d.owner, {{"uuid", d.uuid}, {"name", d.name}});
  outcome.rebuild_firewall = true;
}

// Before a stored tenant is taken for lost: one whose container carries its
// identifier under another name follows that name. A pairing that fails
// leaves both entries alone for this scan, so nothing is deleted or adopted
// on a half-known state.
void follow_renamed_containers(std::map<std::string, container_details>& by_name,
                               const std::vector<LxdInstance>& listed, const RecordedTenants& recorded,
                               scan_outcome& outcome) {
  std::vector<std::string> lost;
  for (const auto& [name, d] : by_name) {
    if (d.known && !d.exists && d.status != "uninitialized" && !recorded.names.contains(name) &&
        !recorded.ids.contains(d.uuid))
      lost.push_back(name);
  }
  for (const std::string& name : lost) {
    container_details& d = by_name.at(name);
    container_details* container = renamed_container(d, by_name, listed, recorded);
    if (!container) continue;
    const std::string new_name = container->name;
    if (Error e = AsError([&] { follow_renamed_container(d, *container, outcome); })) {
      log::Error(audit("CONFIGURATION", "tenant-name-follow-failed", User{}, "", d.uuid, name,
                       {{"container", new_name}, {"error", e->message()}}));
      by_name.erase(new_name);
    }
    by_name.erase(name);
  }
}

}  // namespace vo::container_scan
