// Settling a removal's row: the removal finished under the names the row
// gives, or the tenant kept when the removal never began on the host.
#include "tenants/recovery_parts.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "auth/api_keys.h"
#include "host/apache.h"
#include "host/firewall.h"
#include "host/lxc.h"
#include "store/did_routes.h"
#include "store/tenants.h"
#include "tenants/firewall.h"
#include "tenants/report.h"

namespace vo::settlement {

using namespace tenant_report;

// A removal's row names the tenant's stored name and, when it took over an
// update that had moved the container half way, the other name the tenant's
// pieces may be under (`new_name`).
settled finish_removal(const TenantTask& t) {
  std::optional<Tenant> stored = GetTenant(t.id);
  const std::string& name = t.name;
  std::set<std::string> names = lxd_names();
  settled s{name, stored_text(stored) + ", " + container_text(names, name), ""};
  std::vector<std::string> under = {name};
  if (!t.new_name.empty() && t.new_name != name) {
    under.push_back(t.new_name);
    s.found += ", " + container_text(names, t.new_name);
  }
  // The removal marks the container before its first step: a container
  // without the mark was never touched by it (the row is stale, from a
  // database restored from a copy), and the tenant stays as it is. Under the
  // other name only a marked container is the tenant's.
  std::set<std::string> own;
  for (const std::string& n : under) {
    if (!own_name(n, t.id)) continue;
    own.insert(n);
    if (!names.contains(n)) continue;
    std::optional<LxdInstance> c = listed(n);
    const bool marked = c && c->config.task_under_way == "remove";
    if (n == name && !marked && c) {
      s.found += " without a removal under way";
      s.done = "removal never began on the host: tenant kept";
      return s;
    }
    if (!marked) names.erase(n);
  }
  // Routes that went with the stored tenant may still be in the dial plan.
  bool rebuild = !stored || !ListTenantDIDRoutes(t.id).empty();
  for (const std::string& n : own) {
    apache->RemoveSite(n);
    if (names.contains(n)) lxc->Remove(n);
  }
  TenantApiKeyDel(t.id);
  DeleteTenantRows(t.id);
  for (const std::string& n : own) remove_sip_domain(journal_user(t), "", t.id, n);
  apache->Apply();
  if (rebuild) rebuild_dial_plan(t, name);
  ApplyFirewall();
  s.done = "removal finished: site, container, API key, stored tenant and SIP proxy rows removed";
  return s;
}

}  // namespace vo::settlement
