// Adoption: a container the store does not know is stored and given its
// site, unless its name is no valid tenant name or differs only in letter
// case from a name held.
#include "tenants/scan_parts.h"

#include <mutex>
#include <set>
#include <string>

#include "core/log.h"
#include "core/util.h"
#include "host/apache.h"
#include "server/hub.h"
#include "store/tenants.h"
#include "tenants/configure.h"
#include "tenants/request_checks.h"

namespace vo::container_scan {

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

}  // namespace vo::container_scan
