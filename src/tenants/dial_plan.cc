/*
 * Hands the SIP proxy adapter a callback that, given its DID map, builds the rows from the stored
 * tenants and routes.
 */
#include "tenants/dial_plan.h"

#include "host/kamailio.h"
#include "plan/dial_plan.h"
#include "store/did_routes.h"
#include "store/settings.h"
#include "store/settings_keys.h"
#include "store/tenants.h"

namespace vo {

void RebuildDialPlan() {
  // Any value other than exactly "1" counts as off.
  const bool enabled = GetSetting(setting::kDidRoutesEnabled) == "1";
  kamailio->ApplyDID(enabled, [](const std::map<std::string, std::string>& dids) {
    std::vector<Tenant> tenants = ListTenants();
    std::vector<DIDRoute> routes = ListDIDRoutes();
    return DialPlanRows(routes, tenants, dids);
  });
}

}  // namespace vo
