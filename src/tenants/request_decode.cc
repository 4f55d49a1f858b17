#include "tenants/request_decode.h"

#include <map>

#include "store/containers.h"

namespace vo {

std::vector<RequestedService> DecodeRequestedServices(const nlohmann::json& services, Dialect dialect) {
  std::vector<RequestedService> list;
  for (const nlohmann::json& s : services) {
    require_object_element(s, "services");
    list.push_back({TrimSpace(member_text(s, "name", dialect)), member_integer(s, "internal_port", dialect)});
  }
  return list;
}

std::vector<DIDRoute> DecodeDIDRoutes(const nlohmann::json& routes, const char* list, Dialect dialect) {
  std::vector<DIDRoute> decoded;
  decoded.reserve(routes.size());
  for (const nlohmann::json& entry : routes) {
    require_object_element(entry, list);
    decoded.push_back(
        DIDRoute{TrimSpace(member_text(entry, "uuid", dialect)), TrimSpace(member_text(entry, "pattern", dialect))});
  }
  return decoded;
}

std::vector<NamedDIDRoute> NamedDIDRoutes() {
  std::map<std::string, std::string> names;
  for (const Container& c : ListContainers()) names[c.id] = c.name;
  std::vector<NamedDIDRoute> table;
  for (DIDRoute& r : ListDIDRoutes()) {
    auto it = names.find(r.container_id);
    table.push_back(NamedDIDRoute{it == names.end() ? "" : it->second, std::move(r)});
  }
  return table;
}

nlohmann::json DIDRouteRow(const std::string& name, const std::string& pattern, const std::string& tenant) {
  return nlohmann::json{{"name", name}, {"pattern", pattern}, {"uuid", tenant}};
}

nlohmann::json DIDRouteRows(nlohmann::json empty) {
  std::vector<NamedDIDRoute> table = NamedDIDRoutes();
  if (table.empty()) return empty;
  nlohmann::json rows = nlohmann::json::array();
  for (const NamedDIDRoute& n : table) rows.push_back(DIDRouteRow(n.name, n.route.pattern, n.route.container_id));
  return rows;
}

}  // namespace vo
