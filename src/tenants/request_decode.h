// Reading the tenant members that the console's and the integration API's
// requests have in common: the requested services, and the DID route lists.
//
// A member that is absent or null reads as its empty value; one of another
// JSON type raises "json: cannot unmarshal ..." (auth/decode.h). Names and
// integers are read in the caller's dialect.
//
// Thread-safe: pure functions, except `NamedDIDRoutes`, which reads the store.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/decode.h"
#include "store/did_routes.h"
#include "tenants/actions.h"

namespace vo {

// One element per element of the list `services`, in order: the trimmed
// "name" and the "internal_port".
std::vector<RequestedService> DecodeRequestedServices(const nlohmann::json& services,
                                                      Dialect dialect = Dialect::Console);

// One route per element of the list `routes` (named `list` in errors), in
// order, with "uuid" and "pattern" trimmed; other members are ignored.
std::vector<DIDRoute> DecodeDIDRoutes(const nlohmann::json& routes, const char* list, Dialect dialect);

// Every stored route with its tenant's name ("" when no stored tenant has the
// identifier): the tenants are read first, then the routes, in two store
// operations; routes in stored order.
struct NamedDIDRoute {
  std::string name;
  DIDRoute route;
};
std::vector<NamedDIDRoute> NamedDIDRoutes();

// The route row of the front ends: {"name", "pattern", "uuid"}.
nlohmann::json DIDRouteRow(const std::string& name, const std::string& pattern, const std::string& tenant);
// The rows of every stored route; `empty` (a list or null) when there is none.
nlohmann::json DIDRouteRows(nlohmann::json empty);

}  // namespace vo
