#include "tenants/request_checks.h"

#include <cmath>
#include <optional>
#include <set>

#include "core/error.h"
#include "store/resource_plans.h"
#include "store/settings.h"
#include "store/settings_keys.h"

namespace vo::tenant_checks {

void require_interface() {
  if (GetSetting(setting::kInterface).empty())
    throw NewError("External Interface must be defined in Settings dialog");
}

void check_name_length(const std::string& name) {
  constexpr size_t kMaxTenantName = 17;
  if (name.size() > kMaxTenantName) throw NewError("Tenant name must be less than 18 characters long");
}

void check_app_dependencies(const std::map<std::string, int64_t>& apps) {
  if ((apps.contains("performance") && !apps.contains("quastor")) ||
      (apps.contains("zrq-performance") && !apps.contains("zrq-quastor")))
    throw NewError("Performance requires Quastor to be installed.");
}

void apply_plan(const std::string& plan_id, double& diskspace, double& memory, double& cpu) {
  if (!plan_id.empty()) {
    if (std::optional<ResourcePlan> plan = GetResourcePlan(plan_id)) {
      diskspace = plan->diskspace;
      memory = plan->memory;
      cpu = plan->cpu;
    }
  }
  diskspace = std::trunc(diskspace);
}

bool needs_upgrade(const std::string& key) {
  static const std::set<std::string> kNoUpgradeApps = {"extensions", "zrq-basic", "zrq-advanced"};
  return !kNoUpgradeApps.contains(key);
}

}  // namespace vo::tenant_checks
