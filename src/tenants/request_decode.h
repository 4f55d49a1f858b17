// Reading the tenant members that the console's and the integration API's
// requests have in common: a tenant's description (plan, names, sizes and
// contact details), the requested services, and the DID route lists; and
// writing what their replies have in common: the first members and the
// contact details of a tenant record, and the DID route rows.
//
// A member that is absent or null reads as its empty value; one of another
// JSON type raises "json: cannot unmarshal ..." (server/request_members.h).
// Names and integers are read in the caller's dialect.
//
// Thread-safe: pure functions, except `NamedDIDRoutes`, which reads the store.
#pragma once

#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/request_members.h"
#include "store/did_routes.h"
#include "store/tenants.h"
#include "tenants/tenant_operations.h"

namespace vo {

// ---- a tenant's description ----

// A contact text of a tenant: the member that carries it in a front end's
// requests and replies, its field in a request and its field in the stored
// tenant.
struct ContactMember {
  const char* member;
  std::string TenantDescription::*requested;
  std::string Tenant::*stored;
};

// How a front end spells a tenant: its dialect, the member of its records
// that carries the tenant's identifier, the object member that holds the
// contact details (nullptr: they stand among the tenant's other members), and
// the six contact texts in the order it reads and writes them.
struct TenantMembers {
  Dialect dialect;
  const char* id;
  const char* contact;
  std::array<ContactMember, 6> texts;
};
// The console: "uuid"; "company_name", "contact_name", "phone", "address",
// "email" and "notes" beside the other members of the request's "item".
extern const TenantMembers kConsoleTenantMembers;
// The integration API: "id"; "name", "company", "phone", "address", "email"
// and "notes" of the object "contact".
extern const TenantMembers kApiTenantMembers;

// "resource_plan", "name" and "system_name" of `item`, trimmed, in that order.
void DecodeTenantNames(const nlohmann::json& item, const TenantMembers& members, TenantDescription& d);
// "diskspace", "memory" and "cpu" of `item`, then the contact texts, trimmed,
// in the front end's order.
void DecodeTenantSizesAndContact(const nlohmann::json& item, const TenantMembers& members, TenantDescription& d);
// Both, in that order: what creation and update requests describe a tenant with.
void DecodeTenantDescription(const nlohmann::json& item, const TenantMembers& members, TenantDescription& d);

// Adds the members a tenant record of either front end begins with: the
// identifier, "owner", "resource_plan", "name" and "system_name".
void AddTenantHeadMembers(nlohmann::ordered_json& record, const Tenant& tenant, const TenantMembers& members);
// Adds the tenant's contact texts to a reply record as the front end's
// requests carry them: in the object member (which it adds), or beside the
// record's other members.
void AddContactMembers(nlohmann::ordered_json& record, const Tenant& tenant, const TenantMembers& members);

// ---- services and DID routes ----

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
