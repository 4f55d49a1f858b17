#include "console/did_routing.h"

#include <map>
#include <string>
#include <vector>

#include "auth/decode.h"
#include "console/access.h"
#include "core/csv.h"
#include "host/kamailio.h"
#include "server/sessions.h"
#include "store/containers.h"
#include "store/did_routes.h"
#include "store/settings.h"
#include "store/settings_keys.h"
#include "tenants/did_import.h"

namespace vo {
namespace {

const CsvRecord kExportHeader = {"Tenant name", "Pattern"};

json route_row(const std::string& name, const std::string& pattern, const std::string& tenant) {
  return json{{"name", name}, {"pattern", pattern}, {"uuid", tenant}};
}

// Every stored route with its tenant's name ("" when the tenant is gone):
// the tenants are read first, then the routes, in two store operations.
struct NamedRoute {
  std::string name;
  const DIDRoute* route;
};
struct RoutingTable {
  std::vector<DIDRoute> routes;
  std::vector<NamedRoute> named;
};
RoutingTable routing_table() {
  std::map<std::string, std::string> names;
  for (const Container& c : ListContainers()) names[c.id] = c.name;
  RoutingTable table;
  table.routes = ListDIDRoutes();
  table.named.reserve(table.routes.size());
  for (const DIDRoute& r : table.routes) {
    auto it = names.find(r.container_id);
    table.named.push_back(NamedRoute{it == names.end() ? "" : it->second, &r});
  }
  return table;
}

// The route rows of every stored route; an empty list, or null, when there is
// none.
json route_rows(json empty) {
  RoutingTable table = routing_table();
  if (table.named.empty()) return empty;
  json rows = json::array();
  for (const NamedRoute& n : table.named) rows.push_back(route_row(n.name, n.route->pattern, n.route->container_id));
  return rows;
}

void export_did_routes_as_csv(const Request& request) {
  std::string text = WriteCsvRecord(kExportHeader);
  for (const NamedRoute& n : routing_table().named) text += WriteCsvRecord({n.name, n.route->pattern});
  request.ReplyWithData(json(text));
}

void export_did_routes_as_json(const Request& request) {
  json rows = json::array({kExportHeader});
  for (const NamedRoute& n : routing_table().named) rows.push_back(json::array({n.name, n.route->pattern}));
  request.ReplyWithData(rows);
}

void reply_import(const Request& request, const DIDImportResult& result) {
  request.ReplyWithData(json{
      {"didroutes", route_rows(nullptr)}, {"log", result.log}, {"status", result.errors == 0 ? "success" : "failed"}});
}

std::vector<DIDRoute> decode_routes(const json& list) {
  std::vector<DIDRoute> routes;
  routes.reserve(list.size());
  for (const json& entry : list) {
    if (!entry.is_object() && !entry.is_null())
      throw NewError("json: cannot unmarshal %s into member \"did_routes\" of type object", entry.type_name());
    routes.push_back(DIDRoute{TrimSpace(member_text(entry, "uuid")), TrimSpace(member_text(entry, "pattern"))});
  }
  return routes;
}

}  // namespace

Error ActionContainerDIDRouting(Request& request) {
  User user = ConnectionUser(*request.client());
  bool any = HasPermission(user.role, PermViewDidRouting);
  if (!any && !HasPermission(user.role, PermViewOwnDidRoutes)) {
    request.ReplyWithRejection();
    return std::nullopt;
  }
  std::string id = TrimSpace(member_text(request.parse_message(), "uuid"));
  std::optional<Container> tenant = GetContainer(id);
  if (!tenant || (!any && !OwnsTenant(user, *tenant))) return NewError("Tenant does not exist");
  json rows = json::array();
  for (const std::string& pattern : ListContainerDIDRoutes(tenant->id))
    rows.push_back(route_row(tenant->name, pattern, tenant->id));
  request.ReplyWithData(rows);
  return std::nullopt;
}

Error ActionDIDRouting(Request& request) {
  if (!PermittedUser(request, PermViewDidRouting)) return std::nullopt;
  request.ReplyWithData(route_rows(json::array()));
  return std::nullopt;
}

Error ActionExportDIDRouting(Request& request) {
  if (!PermittedUser(request, PermExportDidRouting)) return std::nullopt;
  std::string type = LowerAscii(TrimSpace(member_text(request.parse_message(), "type")));
  if (type.empty()) return NewError("Export format not specified");
  if (type == "csv") {
    export_did_routes_as_csv(request);
  } else if (type == "json") {
    export_did_routes_as_json(request);
  } else {
    return NewError("Export format not supported");
  }
  return std::nullopt;
}

Error ActionImportDIDRouting(Request& request) {
  if (!PermittedUser(request, PermImportDidRouting)) return std::nullopt;
  json message = request.parse_message();
  std::string format = LowerAscii(TrimSpace(member_text(message, "format")));
  std::string content = TrimSpace(member_text(message, "content"));
  if (format.empty()) return NewError("Import format not specified");
  if (format == "csv") {
    reply_import(request, parse_csv_did_routes(content));
  } else if (format == "json") {
    reply_import(request, parse_json_did_routes(content));
  } else {
    return NewError("Import format not supported");
  }
  return std::nullopt;
}

Error ActionUpdateDIDRouting(Request& request) {
  if (!PermittedUser(request, PermUpdateDidRouting)) return std::nullopt;
  json message = request.parse_message();
  std::vector<DIDRoute> routes = decode_routes(member_array(message, "did_routes"));
  bool enabled = member_bool(message, "did_routes_enabled");
  // The list is checked before anything is stored: a refused list changes
  // neither the setting nor the routes. Switched off, the routes are ignored.
  if (enabled) ValidateDIDRoutes(routes);
  SetSetting(setting::kDidRoutesEnabled, enabled ? "1" : "0");
  if (enabled) SetDIDRoutes(routes);
  kamailio->ApplyDID();
  request.ReplyWithSuccess();
  return std::nullopt;
}

void RegisterDIDRoutingActions() {
  RegisterConsoleAction("container-did-routing", ActionContainerDIDRouting);
  RegisterConsoleAction("did-routing", ActionDIDRouting);
  RegisterConsoleAction("update-did-routing", ActionUpdateDIDRouting);
  RegisterConsoleAction("import-did-routing", ActionImportDIDRouting);
  RegisterConsoleAction("export-did-routing", ActionExportDIDRouting);
}

}  // namespace vo
