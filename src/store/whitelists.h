// Whitelists, port mappings and the host whitelist.
//
// A tenant publishes some of its PBX's service ports: each whitelist entry of
// the tenant is a source address that may reach some of the tenant's services.
// The services come from the global list (the built-in ones seeded with the
// database and those the operator adds) and from the tenant's own services.
// Every internal port that some entry of a tenant enables is published under
// one external port of 10000 to 14999, unique over all tenants, that stays the
// same for as long as some entry of the tenant still enables that port. The
// built-in "Web" service has internal port 0: the web front serves it, it gets
// no port mapping.
//
// The host whitelist lists the source addresses that may reach the host itself,
// each with an SSH flag and a web flag.
//
// Public operations (PascalCase) are one transaction each under the store lock
// and raise the store's errors (db.h); the list checks take no lock and touch
// no table. Internal operations take the caller's open transaction.
//
// Thread-safe: yes (through the store lock).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/db.h"

namespace vo {

// A service that whitelist entries can open.
struct WhitelistService {
  std::string uuid;  // empty in a list handed to the store: a new service
  std::string name;
  int64_t internal_port = 0;  // 0 only for the built-in "Web" service
  int64_t external_port = 0;  // the reading tenant's mapping for internal_port; 0: none; never stored
  bool builtin = false;       // seeded; never changed or removed by the list operations
  bool global = false;        // offered to every tenant (stored with an empty `container`)
  bool forwarding = false;    // set on reading when internal_port is not 0
};
using WhitelistServices = std::vector<WhitelistService>;

// One source address of a tenant's whitelist.
struct WhitelistEntry {
  std::string uuid;  // empty: a new entry
  std::string description;
  std::string address;  // IPv4 or IPv6 address or CIDR network
  // One flag per service of the accompanying service list, in its order.
  std::vector<bool> enabled;

  // True when no flag of `enabled` is set.
  bool NoneEnabled() const;
};
using Whitelist = std::vector<WhitelistEntry>;

// One source address allowed to reach the host (table `host_services`).
struct HostWhitelistEntry {
  int64_t id = 0;  // numbered by the database
  std::string description;
  std::string address;
  bool ssh = false;
  bool web = false;  // written to both `http` and `https`

  // Inserts the entry into `host_services` and sets id from the new row.
  void insert(Tx& tx);
};

// The firewall's view of one tenant.
struct tenant_forwarding {
  std::string name;                  // tenant name (its firewall chain is named after it)
  std::string internal_address;      // the tenant's IPv4 address; empty while none is recorded
  std::map<uint16_t, uint16_t> nat;  // external port -> internal port
  // Source address -> the internal ports of the services its entries enable;
  // 0 for a service with internal port 0 and for a link whose service is gone.
  std::map<std::string, std::vector<uint16_t>> whitelist;
};

// ---- tenant whitelists ----

// The tenant's entries (by identifier) and the services they can enable:
// built-in services first, then global before the tenant's own, then by name,
// then by identifier; each service's `external_port` is the tenant's mapping for
// it (0: none). Links to services no longer offered are ignored.
std::pair<Whitelist, WhitelistServices> get_tenant_whitelist(Tx& tx, const std::string& tenant);
std::pair<Whitelist, WhitelistServices> GetTenantWhitelist(const std::string& tenant);
// get_tenant_whitelist of each tenant of `tenants`, in that order, from
// one query per table whatever the number of tenants.
std::vector<std::pair<Whitelist, WhitelistServices>> get_tenant_whitelists(Tx& tx,
                                                                           const std::vector<std::string>& tenants);

// The global services, built-in ones included: built-in first, then by name,
// then by internal port.
WhitelistServices GetWhitelistServices();

// Replaces the tenant's own services, its entries and their links, and brings
// its port mappings in line: a port that stays enabled keeps its external
// port, a newly enabled one gets `next_available_port`, one no entry enables
// any more loses its mapping. Entries with an empty address are dropped; flags
// past the last service are ignored. Raises "No ports available" (and changes
// nothing) when a new mapping finds no free port.
void set_tenant_whitelist(Tx& tx, const std::string& tenant, const WhitelistServices& services,
                          const Whitelist& entries);
void SetTenantWhitelist(const std::string& tenant, const WhitelistServices& services, const Whitelist& entries);

// The next external port: 10000 on an empty mapping table, otherwise one above
// the lowest stored port whose successor is not stored. Raises "No ports
// available" past 14999.
int64_t next_available_port(Tx& tx);

// Replaces the global services that are not built-in; a listed built-in
// service is skipped. Links and mappings of removed services stay until the
// tenant's next SetTenantWhitelist.
void SetWhitelistServices(const WhitelistServices& services);

// Checks, no lock, no table; the first failure raises:
//   "Invalid internal port number %d" (ports 1 to 65535; the built-in "Web" with 0 passes)
bool ValidateWhitelistServices(const WhitelistServices& services);
//   entries with an empty address are skipped; "Invalid IP Address %s",
//   "Duplicate IP Address %s", "No services enabled for %s"
bool ValidateWhitelist(const Whitelist& entries);

// The firewall view: one record per stored tenant.
std::vector<tenant_forwarding> TenantForwardings();
// The addresses of the tenant's entries linked to a service with internal port
// 0 (the web service), one per such link.
std::vector<std::string> TenantWebAddresses(const std::string& tenant);

// ---- host whitelist ----

std::vector<HostWhitelistEntry> list_host_whitelist(Tx& tx);
std::vector<HostWhitelistEntry> ListHostWhitelist();
bool HostWhiteListEmpty();
// Raises the first failure: "Invalid IP Address %s", "Duplicate IP Address %s",
// "Address %s is not allowed" (any address with prefix length 0, and every
// "0.0.0.0/" network: each would open the host console to everyone).
void validate_host_whitelist(const std::vector<HostWhitelistEntry>& entries);
// Checks the list before taking the lock (a refused list changes nothing), then
// replaces the whole host whitelist; the new rows are numbered 1, 2, 3, ... in
// list order. The caller's list is not updated.
void SetHostWhitelist(const std::vector<HostWhitelistEntry>& entries);
// Replaces the whole host whitelist as SetHostWhitelist does, without its
// checks: for putting back a list that was stored before, which checks made
// stricter since then must not keep out (the guard against locking oneself
// out would be lost exactly then).
void RestoreHostWhitelist(const std::vector<HostWhitelistEntry>& entries);

// ---- JSON forms ----
// Every member is written. On reading, absent members keep their defaults and
// a member of the wrong JSON type raises the library's type error.

// clang-format off
template <class J>
  requires nlohmann::detail::is_basic_json<J>::value
void to_json(J& j, const WhitelistService& s) {
  // clang-format on
  j = J{{"uuid", s.uuid},
        {"name", s.name},
        {"internal_port", s.internal_port},
        {"external_port", s.external_port},
        {"builtin", s.builtin},
        {"global", s.global},
        {"forwarding", s.forwarding}};
}
// clang-format off
template <class J>
  requires nlohmann::detail::is_basic_json<J>::value
void from_json(const J& j, WhitelistService& s) {
  // clang-format on
  if (j.contains("uuid")) j.at("uuid").get_to(s.uuid);
  if (j.contains("name")) j.at("name").get_to(s.name);
  if (j.contains("internal_port")) j.at("internal_port").get_to(s.internal_port);
  if (j.contains("external_port")) j.at("external_port").get_to(s.external_port);
  if (j.contains("builtin")) j.at("builtin").get_to(s.builtin);
  if (j.contains("global")) j.at("global").get_to(s.global);
  if (j.contains("forwarding")) j.at("forwarding").get_to(s.forwarding);
}

// clang-format off
template <class J>
  requires nlohmann::detail::is_basic_json<J>::value
void to_json(J& j, const WhitelistEntry& e) {
  // clang-format on
  J enabled = J::array();
  for (bool flag : e.enabled) enabled.push_back(flag);
  j = J{{"uuid", e.uuid}, {"description", e.description}, {"address", e.address}, {"enabled", enabled}};
}
// clang-format off
template <class J>
  requires nlohmann::detail::is_basic_json<J>::value
void from_json(const J& j, WhitelistEntry& e) {
  // clang-format on
  if (j.contains("uuid")) j.at("uuid").get_to(e.uuid);
  if (j.contains("description")) j.at("description").get_to(e.description);
  if (j.contains("address")) j.at("address").get_to(e.address);
  if (j.contains("enabled")) {
    e.enabled.clear();
    for (const auto& flag : j.at("enabled").template get<std::vector<bool>>()) e.enabled.push_back(flag);
  }
}

// clang-format off
template <class J>
  requires nlohmann::detail::is_basic_json<J>::value
void to_json(J& j, const HostWhitelistEntry& e) {
  // clang-format on
  j = J{{"id", e.id}, {"description", e.description}, {"address", e.address}, {"ssh", e.ssh}, {"web", e.web}};
}
// clang-format off
template <class J>
  requires nlohmann::detail::is_basic_json<J>::value
void from_json(const J& j, HostWhitelistEntry& e) {
  // clang-format on
  if (j.contains("id")) j.at("id").get_to(e.id);
  if (j.contains("description")) j.at("description").get_to(e.description);
  if (j.contains("address")) j.at("address").get_to(e.address);
  if (j.contains("ssh")) j.at("ssh").get_to(e.ssh);
  if (j.contains("web")) j.at("web").get_to(e.web);
}

}  // namespace vo
