// The console's actions on the host's DID routes, from which the SIP proxy's
// dial plan is built: "container-did-routing" (one tenant's routes),
// "did-routing" (all routes), "update-did-routing" (replace all routes and
// switch DID routing on or off), "import-did-routing" (CSV or JSON, parsed by
// tenants/did_import.h) and "export-did-routing" (CSV text or JSON rows).
//
// A route row, the reply form of a route, is {"name": the tenant's name,
// "pattern", "uuid": the tenant's identifier}; a route whose tenant no longer
// exists shows an empty name. Both exports start with the header
// "Tenant name", "Pattern" and list the stored routes in the store's order;
// the import reads them back.
//
// Each action checks its permission before it decodes its request ("rejected"
// when missing). "update-did-routing" checks the whole route list before it
// stores anything, so a refused list changes neither the on/off setting nor
// the routes. The dial plan is rebuilt (`RebuildDialPlan()` (tenants/dial_plan.h)) on the
// request's own thread, with no store lock held; its failure is the error
// reply, after the new setting and routes were stored.
//
// Thread-safe: yes; the actions hold no lock of their own.
#pragma once

#include "core/error.h"
#include "server/request.h"

namespace vo {

void ActionContainerDIDRouting(Request& request);
void ActionDIDRouting(Request& request);
void ActionUpdateDIDRouting(Request& request);
void ActionImportDIDRouting(Request& request);
void ActionExportDIDRouting(Request& request);

// Registers the five actions in the console action table (start-up).
void RegisterDIDRoutingActions();

}  // namespace vo
