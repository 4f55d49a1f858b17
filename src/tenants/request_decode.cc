/*
 * Decodes tenant requests and encodes tenant records for two JSON dialects described by
 * `TenantMembers` tables. The console uses "uuid" and flat contact members; the API uses "id" and
 * a nested "contact" object with differently named members. Each `ContactMember` pairs a JSON
 * member name with pointers to the matching `TenantDescription` and `Tenant` fields, so decoding
 * and encoding walk the same table. The file also decodes service and DID route lists, and builds
 * DID route rows with tenant names read from the store.
 */
#include "tenants/request_decode.h"

#include <map>

#include "core/text.h"
#include "store/tenants.h"

namespace vo {
namespace {

// The contact texts both front ends name alike.
constexpr ContactMember kPhone{"phone", &TenantDescription::phone, &Tenant::phone_number};
constexpr ContactMember kAddress{"address", &TenantDescription::address, &Tenant::contact_address};
constexpr ContactMember kEmail{"email", &TenantDescription::email, &Tenant::email_address};
constexpr ContactMember kNotes{"notes", &TenantDescription::notes, &Tenant::notes};

}  // namespace

// `constinit` forces these tables to be initialised at compile time, so other files may read them
// during static initialisation; the null contact member keeps contact texts in the top-level
// object.
constinit const TenantMembers kConsoleTenantMembers{
    Dialect::Console,
    "uuid",
    nullptr,
    {{{"company_name", &TenantDescription::company_name, &Tenant::company_name},
      {"contact_name", &TenantDescription::contact_name, &Tenant::contact_name},
      kPhone,
      kAddress,
      kEmail,
      kNotes}}};

// Contact texts sit under "contact" here, where "name" means `contact_name`, not the tenant's
// top-level "name".
constinit const TenantMembers kApiTenantMembers{Dialect::Api,
                                                "id",
                                                "contact",
                                                {{{"name", &TenantDescription::contact_name, &Tenant::contact_name},
                                                  {"company", &TenantDescription::company_name, &Tenant::company_name},
                                                  kPhone,
                                                  kAddress,
                                                  kEmail,
                                                  kNotes}}};

void DecodeTenantNames(const nlohmann::json& item, const TenantMembers& members, TenantDescription& d) {
  // Every decoded text is trimmed of surrounding whitespace before it is stored.
  d.resource_plan = TrimSpace(member_text(item, "resource_plan", members.dialect));
  d.name = TrimSpace(member_text(item, "name", members.dialect));
  d.system_name = TrimSpace(member_text(item, "system_name", members.dialect));
}

void DecodeTenantSizesAndContact(const nlohmann::json& item, const TenantMembers& members, TenantDescription& d) {
  d.diskspace = member_number(item, "diskspace", members.dialect);
  d.memory = member_number(item, "memory", members.dialect);
  d.cpu = member_number(item, "cpu", members.dialect);
  // Without a contact member the contact texts are read from the item itself.
  const nlohmann::json* contact = &item;
  if (members.contact) {
    contact = &member_value(item, members.contact, members.dialect);
    // A null contact is let through; any other value that is not an object goes to
    // `wrong_member_type`.
    if (!contact->is_null() && !contact->is_object()) wrong_member_type(*contact, members.contact, "object");
  }
  for (const ContactMember& text : members.texts)
    d.*text.requested = TrimSpace(member_text(*contact, text.member, members.dialect));
}

void DecodeTenantDescription(const nlohmann::json& item, const TenantMembers& members, TenantDescription& d) {
  // Names are decoded before sizes and contact, so any problem with the names is met first.
  DecodeTenantNames(item, members, d);
  DecodeTenantSizesAndContact(item, members, d);
}

void AddTenantHeadMembers(nlohmann::ordered_json& record, const Tenant& tenant, const TenantMembers& members) {
  record[members.id] = tenant.id;
  record["owner"] = tenant.reseller_id;
  record["resource_plan"] = tenant.resource_plan_id;
  record["name"] = tenant.name;
  record["system_name"] = tenant.system_name;
}

void AddContactMembers(nlohmann::ordered_json& record, const Tenant& tenant, const TenantMembers& members) {
  // `record[members.contact]` inserts the contact member on first use, and assigning into it makes
  // it an object.
  nlohmann::ordered_json& target = members.contact ? record[members.contact] : record;
  for (const ContactMember& text : members.texts) target[text.member] = tenant.*text.stored;
}

std::vector<RequestedService> DecodeRequestedServices(const nlohmann::json& services, Dialect dialect) {
  std::vector<RequestedService> list;
  for (const nlohmann::json& s : services) {
    // Each element must be an object; "services" names the list in the complaint about a bad
    // element.
    require_object_element(s, "services");
    list.push_back({TrimSpace(member_text(s, "name", dialect)), member_integer(s, "internal_port", dialect)});
  }
  return list;
}

std::vector<DIDRoute> DecodeDIDRoutes(const nlohmann::json& routes, const char* list, Dialect dialect) {
  std::vector<DIDRoute> decoded;
  // One decoded route per element, so the size is known in advance.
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
  // Maps each tenant id to its name; a repeated id would keep the last name listed.
  for (const Tenant& c : ListTenants()) names[c.id] = c.name;
  std::vector<NamedDIDRoute> table;
  for (DIDRoute& r : ListDIDRoutes()) {
    auto it = names.find(r.container_id);
    // A route whose tenant is not stored gets an empty name; the route itself is moved, not
    // copied, into the row.
    table.push_back(NamedDIDRoute{it == names.end() ? "" : it->second, std::move(r)});
  }
  return table;
}

nlohmann::json DIDRouteRow(const std::string& name, const std::string& pattern, const std::string& tenant) {
  return nlohmann::json{{"name", name}, {"pattern", pattern}, {"uuid", tenant}};
}

nlohmann::json DIDRouteRows(nlohmann::json empty) {
  std::vector<NamedDIDRoute> table = NamedDIDRoutes();
  // With no routes, the caller's own value is returned as is, rather than an empty array.
  if (table.empty()) return empty;
  nlohmann::json rows = nlohmann::json::array();
  for (const NamedDIDRoute& n : table) rows.push_back(DIDRouteRow(n.name, n.route.pattern, n.route.container_id));
  return rows;
}

}  // namespace vo
