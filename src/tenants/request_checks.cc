#include "tenants/request_checks.h"

#include <cmath>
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
  if (name.size() > kMaxTenantName) throw NewError("Tenant name must be less than 18 characters long");
}

void check_app_dependencies(const std::map<std::string, int64_t>& apps) {
  if ((apps.contains("performance") && !apps.contains("quastor")) ||
      (apps.contains("zrq-performance") && !apps.contains("zrq-quastor")))
    throw NewError("Performance requires Quastor to be installed.");
}

void apply_plan(TenantDescription& request) {
  ApplyResourcePlanLimits(request.ResourcePlan, request.Diskspace, request.Memory, request.CPU);
  request.Diskspace = std::trunc(request.Diskspace);
}

Tenant requested_record(const TenantDescription& request) {
  Tenant r;
  r.reseller_id = request.Owner;
  r.resource_plan_id = request.ResourcePlan;
  r.name = request.Name;
  r.system_name = request.SystemName;
  r.diskspace = request.Diskspace;
  r.memory = request.Memory;
  r.cpu = request.CPU;
  r.company_name = request.CompanyName;
  r.contact_name = request.ContactName;
  r.phone_number = request.Phone;
  r.contact_address = request.Address;
  r.email_address = request.Email;
  r.notes = request.Notes;
  return r;
}

bool needs_upgrade(const std::string& key) {
  static const std::set<std::string> kNoUpgradeApps = {"extensions", "zrq-basic", "zrq-advanced"};
  return !kNoUpgradeApps.contains(key);
}

}  // namespace vo::tenant_checks
