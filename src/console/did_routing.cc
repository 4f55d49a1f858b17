/*
 * Implements the console's DID route actions. Each public action first asks PermittedUser for its
 * permission and stops when refused, then reads its trimmed request members and replies with route
 * rows, an export, an import result or success. Both exports walk NamedDIDRoutes() once, behind
 * the shared header row. The import hands the trimmed content to the CSV or JSON parser and
 * answers with the route rows read again afterwards, so the reply shows what is stored. The update
 * validates the whole list before any store write, then stores, then rebuilds the dial plan.
 * RegisterDIDRoutingActions binds each action to its console name.
 */
#include "console/did_routing.h"

#include <map>
#include <string>
#include <vector>

#include "console/access.h"
#include "console/tenant_request.h"
#include "core/csv.h"
#include "core/text.h"
#include "server/request_members.h"
#include "server/sessions.h"
#include "store/did_routes.h"
#include "store/settings.h"
#include "store/settings_keys.h"
#include "store/tenants.h"
#include "tenants/dial_plan.h"
#include "tenants/did_import.h"
#include "tenants/request_decode.h"
#include "tenants/tenant_operations.h"

namespace vo {
namespace {

// The first row of both exports, giving the column order of every following row: tenant name, then
// pattern.
const CsvRecord kExportHeader = {"Tenant name", "Pattern"};

// The CSV export is a single text value: the header record followed by one record per stored
// route, in NamedDIDRoutes() order.
void export_did_routes_as_csv(const Request& request) {
  std::string text = WriteCsvRecord(kExportHeader);
  for (const NamedDIDRoute& n : NamedDIDRoutes()) text += WriteCsvRecord({n.name, n.route.pattern});
  request.ReplyWithData(json(text));
}

// The JSON export is an array of two-element arrays with the header first, e.g. [["Tenant
// name","Pattern"],["a","1xx"]] for one route of tenant "a".
void export_did_routes_as_json(const Request& request) {
  json rows = json::array({kExportHeader});
  for (const NamedDIDRoute& n : NamedDIDRoutes()) rows.push_back(json::array({n.name, n.route.pattern}));
  request.ReplyWithData(rows);
}

// The status is "success" only when the parser counted zero errors; the route rows are fetched
// after the parse, so they show the stored state whatever the outcome.
void reply_import(const Request& request, const DIDImportResult& result) {
  request.ReplyWithData(json{{"didroutes", DIDRouteRows(nullptr)},
                             {"log", result.log},
                             {"status", result.errors == 0 ? "success" : "failed"}});
}

}  // namespace

// Either of the two view permissions admits the caller; MayActOnTenant then decides for this
// tenant.
void ActionContainerDIDRouting(Request& request) {
  std::optional<User> caller = PermittedUser(request, PermViewOwnDidRoutes, PermViewDidRouting);
  if (!caller) return;
  const User& user = *caller;
  std::string id = TrimSpace(member_text(request.parse_message(), "uuid"));
  std::optional<Tenant> tenant = GetTenant(id);
  // A user with an empty identifier owns no tenant, not even one without owner.
  if (!tenant || !MayActOnTenant(user, *tenant, PermViewDidRouting)) throw NewError("Tenant does not exist");
  json rows = json::array();
  for (const std::string& pattern : ListTenantDIDRoutes(tenant->id))
    rows.push_back(DIDRouteRow(tenant->name, pattern, tenant->id));
  request.ReplyWithData(rows);
}

void ActionDIDRouting(Request& request) {
  if (!PermittedUser(request, PermViewDidRouting)) return;
  request.ReplyWithData(DIDRouteRows(json::array()));
}

void ActionExportDIDRouting(Request& request) {
  if (!PermittedUser(request, PermExportDidRouting)) return;
  // Trimmed and lowercased, so " CSV " selects the CSV export; an empty type and an unknown one
  // get different errors.
  std::string type = LowerAscii(TrimSpace(member_text(request.parse_message(), "type")));
  if (type.empty()) throw NewError("Export format not specified");
  if (type == "csv") {
    export_did_routes_as_csv(request);
  } else if (type == "json") {
    export_did_routes_as_json(request);
  } else {
    throw NewError("Export format not supported");
  }
}

void ActionImportDIDRouting(Request& request) {
  if (!PermittedUser(request, PermImportDidRouting)) return;
  json message = request.parse_message();
  // The format is matched the same way as the export type; only the content is trimmed, not
  // lowercased.
  std::string format = LowerAscii(TrimSpace(member_text(message, "format")));
  std::string content = TrimSpace(member_text(message, "content"));
  if (format.empty()) throw NewError("Import format not specified");
  if (format == "csv") {
    reply_import(request, parse_csv_did_routes(content));
  } else if (format == "json") {
    reply_import(request, parse_json_did_routes(content));
  } else {
    throw NewError("Import format not supported");
  }
}

void ActionUpdateDIDRouting(Request& request) {
  if (!PermittedUser(request, PermUpdateDidRouting)) return;
  json message = request.parse_message();
  std::vector<DIDRoute> routes = DecodeDIDRoutes(member_array(message, "did_routes"), "did_routes", Dialect::Console);
  bool enabled = member_bool(message, "did_routes_enabled");
  // The list is checked before anything is stored: a refused list changes
  // neither the setting nor the routes. Switched off, the routes are ignored.
  if (enabled) ValidateDIDRoutes(routes);
  // Stored as "1" or "0"; when switched off, the stored routes are left as they were.
  SetSetting(setting::kDidRoutesEnabled, enabled ? "1" : "0");
  if (enabled) SetDIDRoutes(routes);
  // Rebuilt in every case, so switching routing off also reaches the dial plan; a failure here
  // raises after both writes above.
  RebuildDialPlan();
  request.ReplyWithSuccess();
}

// The strings are the action names a console sends.
void RegisterDIDRoutingActions() {
  RegisterConsoleAction("container-did-routing", ActionContainerDIDRouting);
  RegisterConsoleAction("did-routing", ActionDIDRouting);
  RegisterConsoleAction("update-did-routing", ActionUpdateDIDRouting);
  RegisterConsoleAction("import-did-routing", ActionImportDIDRouting);
  RegisterConsoleAction("export-did-routing", ActionExportDIDRouting);
}

}  // namespace vo
