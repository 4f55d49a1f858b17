// The container scan: what the store holds against what LXD reports.
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/api_keys.h"
#include "core/log.h"
#include "core/text.h"
#include "core/util.h"
#include "host/apache.h"
#include "host/firewall.h"
#include "host/kamailio.h"
#include "host/lxc.h"
#include "server/hub.h"
#include "store/did_routes.h"
#include "store/init.h"
#include "store/tenants.h"
#include "tenants/configure.h"
#include "tenants/dial_plan.h"
#include "tenants/firewall.h"
#include "tenants/recovery.h"
#include "tenants/report.h"
#include "tenants/request_checks.h"
#include "tenants/scan.h"
#include "tenants/tenant_address.h"
#include "tenants/tenant_keys.h"

namespace vo {
namespace {

using namespace tenant_report;
using nlohmann::json;

// Containers whose facts are read at the same time. Each container's facts are
// one command inside it, so LXD does the work; a few at once keep a scan of
// many tenants short without crowding the daemon.
constexpr size_t kReaders = 8;

// The usage metrics read inside a running tenant and the add-on key each
// updates. Only these keys follow the tenant; every other add-on row keeps
// its stored usage.
struct usage_metric {
  const char* key;
  const char* metric;  // nullptr: the virtual agents' minutes
};
constexpr usage_metric kUsageMetrics[] = {
    {"supervision", "supervision-users"}, {"quastor", "quastor-agents"},
    {"performance", "wallboard-count"},   {"rooms", "rooms"},
    {"cloudphone", "cloudphone"},         {"desktop", "desktop"},
    {"virtual-agents", nullptr},
};

// What the scan knows of one tenant name: the stored values and what the
// container reports.
struct container_details {
  std::string uuid;
  std::string name;
  std::string owner;
  bool exists = false;
  bool known = false;
  std::string system_name, serial, status, version;
  int64_t extensions = 0;
  std::string address;
  std::string actual_system_name, actual_serial, actual_status, actual_version;
  int64_t actual_extensions = 0;
  // By add-on key, for the keys of kUsageMetrics.
  std::map<std::string, int64_t> actual_usage;
  std::string actual_address;  // once settled, the address to store (tenants/tenant_address.h)
  bool address_given = false;  // LXD gave it
  bool filter_due = false;     // its NIC lacks filtering LXD could do
  double actual_cpu_limit = 0, actual_memory_limit = 0, actual_diskspace_limit = 0;
  // The stored usage of each of the tenant's add-on rows.
  std::map<std::string, int64_t> apps;
};

// One container whose facts are to be read.
struct fact_read {
  container_details* details;
  const LxdInstance* record;
  bool usage;  // the usage metrics too (a known tenant)
};

// What a scan has to do once every entry is settled.
struct scan_outcome {
  bool changed = false;  // Apache reload
  bool rebuild_firewall = false;
  bool rebuild_dial_plan = false;
};

// The usage metrics' names, in kUsageMetrics' order (the virtual agents'
// minutes are read after them).
const std::vector<std::string>& usage_metric_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    for (const usage_metric& m : kUsageMetrics)
      if (m.metric) list.push_back(m.metric);
    return list;
  }();
  return names;
}

void read_facts(const fact_read& r) {
  container_details& d = *r.details;
  static const std::vector<std::string> none;
  RunningTenantFacts facts = lxc->TenantFacts(d.name, r.usage ? usage_metric_names() : none, r.usage);
  d.actual_system_name = std::move(facts.system_name);
  d.actual_serial = std::move(facts.serial);
  d.actual_version = std::move(facts.version);
  d.actual_extensions = facts.extensions;
  if (r.usage) {
    size_t next = 0;
    for (const usage_metric& m : kUsageMetrics) {
      d.actual_usage[m.key] = m.metric ? facts.metrics.at(next++) : facts.va_minutes;
    }
  }
  d.actual_address = r.record->IP4Address();
  d.address_given = !r.record->given_ip4.empty();
  d.actual_cpu_limit = r.record->CPULimit();
  d.actual_memory_limit = r.record->MemoryLimit();
  d.actual_diskspace_limit = r.record->DiskspaceLimit();
}

// Reads the facts of every container of `reads`, up to kReaders at once (each
// entry is written by one reader only); the first failure is raised once all
// readers have ended.
void read_all_facts(const std::vector<fact_read>& reads) {
  std::atomic<size_t> next{0};
  std::mutex failure_lock;
  Error failure;
  auto reader = [&] {
    for (size_t i = next++; i < reads.size(); i = next++) {
      if (Error e = AsError([&] { read_facts(reads[i]); })) {
        std::lock_guard guard(failure_lock);
        if (!failure) failure = e;
      }
    }
  };
  std::vector<std::thread> readers;
  size_t count = std::min(kReaders, reads.size());
  // Fewer threads than asked for only make the scan slower: this thread reads
  // whatever the others leave.
  (void)AsError([&] {
    for (size_t i = 1; i < count; ++i) readers.emplace_back(reader);
  });
  reader();
  for (std::thread& t : readers) t.join();
  if (failure) throw *failure;
}

// Turns on the filtering of a tenant's NIC; LXD's refusal is one WARN record
// per container for the life of the process, and is not asked again.
void filter_nic(const container_details& d) {
  static std::mutex lock;
  static std::set<std::string> refused;
  {
    std::lock_guard guard(lock);
    if (refused.contains(d.name)) return;
  }
  std::vector<std::string> keys;
  if (Error e = AsError([&] { keys = lxc->FilterNic(d.name); })) {
    {
      std::lock_guard guard(lock);
      refused.insert(d.name);
    }
    log::Warn(ordered_json{{"category", "SECURITY"},
                           {"event", "tenant-nic-filtering-refused"},
                           {"uuid", d.uuid},
                           {"name", d.name},
                           {"error", e->message()}},
              "LXD refused to filter a tenant's NIC");
    return;
  }
  if (keys.empty()) return;
  log::Info(ordered_json{
      {"category", "SECURITY"}, {"event", "tenant-nic-filtering"}, {"uuid", d.uuid}, {"name", d.name}, {"keys", keys}});
}

bool adoptable_name(const std::string& name) {
  return name.size() <= tenant_checks::kMaxTenantName && Valid::ContainerName(name);
}

// Writes once per process that a container was left alone for its name.
void report_refused_name(const std::string& name) {
  static std::mutex lock;
  static std::set<std::string> reported;
  {
    std::lock_guard guard(lock);
    if (!reported.insert(name).second) return;
  }
  log::Debug("Container %q is not adopted: its name is not a valid tenant name", name);
}

// Stored tenants whose names are one name when ASCII letter case is ignored
// (a pair stored before names were compared so): by the name in lower case,
// the stored names in byte order. Names without such a twin are left out.
using name_twins = std::map<std::string, std::vector<std::string>>;

name_twins find_name_twins(const std::map<std::string, container_details>& by_name) {
  name_twins twins;
  for (const auto& [name, d] : by_name)
    if (d.known) twins[LowerAscii(name)].push_back(name);
  std::erase_if(twins, [](const auto& group) { return group.second.size() < 2; });
  return twins;
}

// Writes once per process a WARN record naming each group of such tenants:
// every one of them stays, and the operator renames all but one.
void report_name_twins(const name_twins& twins) {
  static std::mutex lock;
  static std::set<std::vector<std::string>> reported;
  for (const auto& [folded, names] : twins) {
    {
      std::lock_guard guard(lock);
      if (!reported.insert(names).second) continue;
    }
    log::Warn(
        ordered_json{{"category", "CONFIGURATION"}, {"event", "tenant-names-differ-only-in-case"}, {"names", names}},
        "Tenants whose names differ only in letter case share their SIP domain and web host name: the scan "
        "keeps the SIP rows of one of them only; rename the others");
  }
}

// Writes once per process that a container was left alone because a stored
// tenant, or a container adopted before it, has its name in other letter case.
void report_twin_container(const std::string& name, const std::string& twin) {
  static std::mutex lock;
  static std::set<std::string> reported;
  {
    std::lock_guard guard(lock);
    if (!reported.insert(name).second) return;
  }
  log::Warn(
      ordered_json{{"category", "CONFIGURATION"}, {"event", "container-not-adopted"}, {"name", name}, {"twin", twin}},
      "A container whose name differs only in letter case from a tenant's is not adopted");
}

void push_change(const container_details& d, const char* event, const json& before, const json& after) {
  push(event, d.owner, {{"uuid", d.uuid}, {"name", d.name}, {"before", before}, {"after", after}});
}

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

// Removes, without reload, the rows of every name of a tenant's shape that
// no stored tenant and no journal row holds: those of a tenant removed while
// the SIP database could not be reached. Left, they would refuse the rows of
// whichever tenant gets their address next. A database that cannot be read
// removes nothing and is an ERROR record; the next scan sweeps again.
void sweep_stray_sip_rows(sip_heal& heal) {
  Error failed = AsError([&] {
    for (const std::string& name : UnheldSipNames(kamailio->TenantNames())) {
      if (!adoptable_name(name)) continue;
      if (!kamailio->RemoveDomainRows(name)) continue;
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
    if (kamailio->RemoveDomainRows(other)) heal.changed = true;
  }
  if (rows && kamailio->RemoveDomainRows(d.name)) heal.changed = true;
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
    if (Error removed = AsError([&] { (void)kamailio->RemoveDomainRows(d->name); })) {
      error = Format("\n%s\nkamailio-remove failed: %s", text, removed->message());
    }
    log::Error(
        audit("CONFIGURATION", "tenant-sip-domain-update-failed", User{}, "", d->uuid, d->name, {{"error", error}}));
  }
}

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

// One fact of a known tenant: a difference is stored by its own store
// operation, then pushed. True when it differed.
template <class T>
bool follow(const container_details& d, const char* event, const T& stored, const T& actual,
            void (*set)(const std::string&, const T&)) {
  if (actual == stored) return false;
  set(d.uuid, actual);
  push_change(d, event, stored, actual);
  return true;
}

void set_extensions(const std::string& id, const int64_t& extensions) { SetTenantExtensions(id, extensions); }

// A known tenant: each difference stored and pushed, in this order. True when
// the address changed.
bool update_and_notify(const container_details& d, scan_outcome& outcome) {
  follow(d, "container-status-changed", d.status, d.actual_status, SetTenantStatus);
  if (d.actual_status != "running") return false;
  follow(d, "container-version-changed", d.version, d.actual_version, SetTenantVersion);
  follow(d, "container-extensions-changed", d.extensions, d.actual_extensions, set_extensions);
  json usage = json::object();
  for (const auto& [key, stored] : d.apps) {
    auto actual = d.actual_usage.find(key);
    if (actual == d.actual_usage.end() || actual->second == stored) continue;
    SetTenantAppUsage(d.uuid, key, actual->second);
    usage[key] = actual->second;
  }
  if (!usage.empty())
    push("container-app-usage-changed", d.owner, {{"uuid", d.uuid}, {"name", d.name}, {"apps", usage}});
  follow(d, "container-system-name-changed", d.system_name, d.actual_system_name, SetTenantSystemName);
  follow(d, "container-serial-changed", d.serial, d.actual_serial, SetTenantSerial);
  if (!follow(d, "container-address-changed", d.address, d.actual_address, SetTenantAddress)) return false;
  // The SIP proxy rows name the address too: `heal_sip_rows` makes them again.
  GenerateVirtualHost(d.uuid);
  outcome.rebuild_firewall = true;
  return true;
}

// A container the store does not know.
void create_and_notify(const container_details& d) {
  std::string id = InsertScannedTenant(d.name, d.actual_system_name, d.actual_serial, d.actual_status,
                                       d.actual_cpu_limit, d.actual_memory_limit, d.actual_diskspace_limit,
                                       d.actual_version, d.actual_extensions, d.actual_address);
  // A creation stored the name in other letter case since the listing.
  if (id.empty()) return report_twin_container(d.name, TenantNameTwin(d.name, ""));
  GenerateVirtualHost(id);
  // Without an address there is no site, and a link to none would stop
  // Apache from reading its configuration; the site comes with the address.
  if (!d.actual_address.empty()) apache->EnableSite(d.name);
  hub().NotifySystemOwners("container-found", ordered_json{{"name", d.name}, {"uuid", id}});
}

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

void scan() {
  log::Debug("Performing container scan...");
  std::map<std::string, container_details> by_name;
  const std::vector<Tenant> stored = ListTenants();
  AddressView addresses = ReadAddressView(stored);
  for (const Tenant& c : stored) {
    container_details& d = by_name[c.name];
    d.known = true;
    d.uuid = c.id;
    d.name = c.name;
    d.owner = c.reseller_id;
    d.system_name = c.system_name;
    d.serial = c.serial_number;
    d.status = c.status;
    d.version = c.version_number;
    d.extensions = c.extensions;
    d.address = c.ip4_address;
    for (const auto& [key, app] : c.apps) d.apps[key] = app.usage;
  }

  const name_twins twins = find_name_twins(by_name);
  report_name_twins(twins);

  // Nothing is changed before LXD has answered for every container.
  std::vector<LxdInstance> listed = lxc->Instances();
  std::vector<fact_read> reads;
  for (const LxdInstance& c : listed) {
    std::string status = LowerAscii(c.status);
    auto known = by_name.find(c.name);
    if (known == by_name.end()) {
      if (!adoptable_name(c.name)) {
        report_refused_name(c.name);
        continue;
      }
      known = by_name.emplace(c.name, container_details{}).first;
      known->second.name = c.name;
    }
    container_details& d = known->second;
    d.exists = true;
    d.actual_status = status;
    if (status == "running") {
      reads.push_back({&d, &c, d.known});
      d.filter_due = d.known && !c.nic.MissingFiltering().empty();
    }
  }
  read_all_facts(reads);

  // A tenant whose interrupted task is not settled yet is neither lost nor found.
  const RecordedTenants recorded = ListRecordedTenants();
  auto left_to_settlement = [&](const container_details& d) {
    return recorded.names.contains(d.name) || (d.known && recorded.ids.contains(d.uuid));
  };
  // Its creation is queued or running: the container comes with it.
  auto lost = [](const container_details& d) { return !d.exists && d.status != "uninitialized"; };
  scan_outcome outcome;
  // A lost tenant whose container was renamed behind its back follows it.
  follow_renamed_containers(by_name, listed, recorded, outcome);
  // The names that stay held after the removals, in lower case, each with
  // its holder: a container whose name one of them has in other letter case
  // is not adopted (a lost tenant's name is free again for its container).
  std::map<std::string, std::string> held;
  for (const auto& [name, d] : by_name)
    if (d.known && (left_to_settlement(d) || !lost(d))) held.emplace(LowerAscii(name), name);
  for (const std::string& name : recorded.names) held.emplace(LowerAscii(name), name);

  // The lost first, so that their names are free for the adoptions.
  for (auto& [name, d] : by_name) {
    if (left_to_settlement(d) || !lost(d)) continue;
    // A host piece that could not be cleaned keeps the stored tenant for
    // the next scan, and the other tenants are still looked after.
    outcome.changed = true;
    auto& gone = d;  // clang 14 (the fuzz tree) captures no structured binding
    if (Error e = AsError([&] { remove_and_notify(gone, outcome); })) {
      log::Debug("Lost tenant %s is kept for the next scan: %v", gone.name, *e);
    }
  }
  for (auto& [name, d] : by_name) {
    if (left_to_settlement(d) || !d.exists) continue;
    if (d.actual_status == "running") {
      d.actual_address = AcceptedAddress(addresses, d.uuid, d.name, d.address, d.actual_address, d.address_given);
    }
    if (d.known) {
      if (update_and_notify(d, outcome)) outcome.changed = true;
      if (d.filter_due && d.status != "uninitialized") filter_nic(d);
    } else if (auto [holder, fresh] = held.emplace(LowerAscii(name), name); !fresh) {
      report_twin_container(name, holder->second);
    } else {
      create_and_notify(d);
      outcome.changed = true;
    }
  }
  heal_sip_rows(by_name, recorded, twins, outcome);
  if (outcome.changed) apache->Apply();
  // A rebuild that failed before (in a removal, say) is made again here.
  if (outcome.rebuild_firewall || firewall_stale) RebuildFirewall();
  if (outcome.rebuild_dial_plan) {
    Try([] { RebuildDialPlan(); }).Catch([](const WrappedError& e) {
      log::Error(
          ordered_json{{"category", "CONFIGURATION"}, {"event", "dial-plan-rebuild-failed"}, {"error", e.message()}});
    });
  }
  PublishTenantAddresses();
  log::Debug("Container scan completed");
}

}  // namespace

namespace {
std::function<bool()> settlement_gate;
}  // namespace

void SetSettlementGate(std::function<bool()> gate) { settlement_gate = std::move(gate); }

void scan_containers(int64_t task_id) noexcept {
  bool settle = true;
  if (settlement_gate) {
    if (Error e = AsError([&] { settle = settlement_gate(); })) settle = false;
  }
  if (settle) SettleTenantTasks(task_id);
  Try([] { scan(); }).Catch([](const WrappedError& e) { log::Debug("Error while scanning containers: %v", e); });
  // After the scan has stored which tenants run.
  GiveDueTenantApiKeys();
}

}  // namespace vo
