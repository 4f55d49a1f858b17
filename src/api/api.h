// The integration API: its 21 actions, registered into the API action table
// (api/request.h), and the endpoint installed into the hub.
//
//   "version", "authenticate", "status", "apps"                (api/basic.cc)
//   "create-tenant", "delete-tenant", "start-tenant", "stop-tenant",
//   "tenant", "tenants", "update-tenant"                       (api/tenants.cc)
//   "resource-plans", "resources-status", "set-overprovision", "images",
//   "set-dflt-image", "net-interfaces", "set-dflt-net-interface" (api/settings.cc)
//   "did-routes", "update-did-routes", "enable-did-routing"   (api/did_routes.cc)
//
// Thread-safe: call once at start-up, before the listeners start.
#pragma once

#include "tenants/tenant_operations.h"

namespace vo {

// Registers the actions of each group; the tenant actions run their
// operations through `operations`, which must live as long as the process.
void RegisterApiBasicActions();
void RegisterApiTenantActions(TenantOperations& operations);
void RegisterApiSettingsActions();
void RegisterApiDIDActions();

// Every action above, then the endpoint into the hub (`SetApiHandler`).
void InstallApi(TenantOperations& operations);

}  // namespace vo
