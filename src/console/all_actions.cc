/*
 * Fills the console action table by calling each group's registration once, in a fixed order; only
 * the tenant group receives the operations object.
 */
#include "console/all_actions.h"

#include "console/confirmations.h"
#include "console/did_routing.h"
#include "console/login.h"
#include "console/resellers.h"
#include "console/settings.h"
#include "console/system_info.h"
#include "console/tenants.h"

namespace vo {

void RegisterAllConsoleActions(TenantOperations& operations) {
  RegisterLoginActions();
  RegisterTenantActions(operations);
  RegisterResellerActions();
  RegisterDIDRoutingActions();
  RegisterSettingsActions();
  RegisterConfirmationActions();
  RegisterSystemInfoActions();
}

}  // namespace vo
