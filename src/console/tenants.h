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
// `SerialQueue`. The table is filled at start-up.
#pragma once

#include "server/request.h"
#include "store/tenants.h"
#include "tenants/tenant_operations.h"

namespace vo {

// The tenant list record of "containers" and the detail record of "container".
nlohmann::ordered_json TenantListRecord(const Tenant& tenant);
nlohmann::ordered_json TenantDetailRecord(const Tenant& tenant);

void ActionContainers(Request& request);
void ActionContainer(Request& request);
void ActionSearch(Request& request);
void ActionCreateContainer(TenantOperations& operations, Request& request);
void ActionUpdateContainer(TenantOperations& operations, Request& request);
void ActionRemoveContainer(TenantOperations& operations, Request& request);
void ActionStartContainer(TenantOperations& operations, Request& request);
void ActionStopContainer(TenantOperations& operations, Request& request);
void ActionStartContainers(TenantOperations& operations, Request& request);
void ActionStopContainers(TenantOperations& operations, Request& request);
void ActionUpgradeContainers(TenantOperations& operations, Request& request);
void ActionCancel(TenantOperations& operations, Request& request);
void ActionResetTenantPassword(Request& request);

// Registers the thirteen actions, the task actions bound to `operations`, which
// must live as long as the process (start-up).
void RegisterTenantActions(TenantOperations& operations);

}  // namespace vo
