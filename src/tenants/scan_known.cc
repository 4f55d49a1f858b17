// A known tenant's stored facts follow what its container reports: each
// difference stored and pushed, a new address writing its site again; and
// the filtering of its NIC turned on.
#include "tenants/scan_parts.h"

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "host/apache.h"
#include "host/lxc.h"
#include "store/tenant_apps.h"
#include "store/tenants.h"
#include "tenants/configure.h"
#include "tenants/report.h"

namespace vo::container_scan {
namespace {

using namespace tenant_report;
using nlohmann::json;

void push_change(const container_details& d, const char* event, const json& before, const json& after) {
  push(event, d.owner, {{"uuid", d.uuid}, {"name", d.name}, {"before", before}, {"after", after}});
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

}  // namespace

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

}  // namespace vo::container_scan
