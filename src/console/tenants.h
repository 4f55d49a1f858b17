// The console's tenant actions: "containers", "container", "search",
// "create-container", "update-container", "remove-container", "start-container",
// "stop-container", the batches "start-containers", "stop-containers" and
// "upgrade-containers", "cancel" and "reset-tenant-password".
//
// Each action checks the connection's user against its permission pair before
// it decodes anything ("rejected" otherwise), then answers from the store or
// hands the work to a tenant operation: it replies "pending" with the task's
// identifier and only then starts the task. A tenant that is missing and one
// the user may not act on are both "Tenant does not exist".
//
// Thread-safe: the actions keep no state; each runs on its connection's
// request runner. The table is filled at start-up.
#pragma once

#include "server/request.h"
#include "store/tenants.h"
#include "tenants/actions.h"

namespace vo {

// The tenant list record of "containers" and the detail record of "container".
nlohmann::ordered_json TenantListRecord(const Tenant& tenant);
nlohmann::ordered_json TenantDetailRecord(const Tenant& tenant);

void ActionContainers(Request& request);
void ActionContainer(Request& request);
void ActionSearch(Request& request);
void ActionCreateContainer(Actions& actions, Request& request);
void ActionUpdateContainer(Actions& actions, Request& request);
void ActionRemoveContainer(Actions& actions, Request& request);
void ActionStartContainer(Actions& actions, Request& request);
void ActionStopContainer(Actions& actions, Request& request);
void ActionStartContainers(Actions& actions, Request& request);
void ActionStopContainers(Actions& actions, Request& request);
void ActionUpgradeContainers(Actions& actions, Request& request);
void ActionCancel(Actions& actions, Request& request);
void ActionResetTenantPassword(Request& request);

// Registers the thirteen actions, the task actions bound to `actions`, which
// must live as long as the process (start-up).
void RegisterTenantActions(Actions& actions);

}  // namespace vo
