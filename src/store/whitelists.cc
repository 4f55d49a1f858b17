/*
 * Stores tenants' whitelists, their port mappings and the host whitelist, and reads them back for
 * the console and the firewall. read_whitelists builds each tenant's service list first and sizes
 * each entry's flags to it, then sets the flags and external ports from the link rows.
 * set_tenant_whitelist rewrites a tenant's own services, entries and links. It then brings
 * network_mappings in line with the mappings read before the rewrite, drawing new external ports
 * from next_available_port. Public functions wrap the internal ones in one db->begin transaction
 * each, and the validators read no table.
 */
#include "store/whitelists.h"

#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "core/util.h"

namespace vo {

namespace {

// External ports are handed out from this inclusive range, which gives at most 5000 mappings
// across all tenants; next_available_port raises past its upper end.
constexpr int64_t kFirstExternalPort = 10000;
constexpr int64_t kLastExternalPort = 14999;

// An empty owning container marks the service global and any non-zero internal port marks it as
// forwarded; external_port stays 0 here and is set later from the link rows.
WhitelistService read_service(const std::string& uuid, const std::string& name, int64_t port, bool builtin,
                              const std::string& tenant) {
  WhitelistService s;
  s.uuid = uuid;
  s.name = name;
  s.internal_port = port;
  s.builtin = builtin;
  s.global = tenant.empty();
  s.forwarding = port != 0;
  return s;
}

}  // namespace

// An empty flag list counts as none enabled, so ValidateWhitelist rejects an addressed entry that
// carries no flags at all.
bool WhitelistEntry::NoneEnabled() const {
  for (bool flag : enabled)
    if (flag) return false;
  return true;
}

// The single web flag fills both the http and https columns, and list_host_whitelist folds them
// back into one flag when reading.
void HostWhitelistEntry::insert(Tx& tx) {
  id = vo::insert(tx, "insert into host_services (description, address, ssh, http, https) values (?,?,?,?,?)",
                  {description, address, ssh, web, web})
           .first;
}

// ---- tenant whitelists ----

namespace {

// The whitelists of `tenants`, in that order, from one query
// per table: of the rows of the first tenant alone when `only_first`, else of
// every row. The orders are total (the identifier last), so a tenant's lists
// are the same whichever rows are read.
std::vector<std::pair<Whitelist, WhitelistServices>> read_whitelists(Tx& tx, const std::vector<std::string>& tenants,
                                                                     bool only_first) {
  // Rows of containers that are not in `tenants` find no slot through tenant_at and are dropped.
  std::map<std::string, size_t> at;  // tenant -> position in `tenants`
  for (size_t k = 0; k < tenants.size(); ++k) at.emplace(tenants[k], k);
  auto tenant_at = [&](const std::string& tenant) {
    auto it = at.find(tenant);
    return it == at.end() ? std::optional<size_t>() : it->second;
  };
  // When only the first tenant is read, each of the three queries has exactly one placeholder,
  // bound to that tenant; otherwise there is no placeholder and every row is read.
  SqlArgs args;
  if (only_first) args.push_back(tenants.front());
  std::vector<std::pair<Whitelist, WhitelistServices>> lists(tenants.size());
  // For each tenant, service and entry identifiers map to their index in that tenant's lists,
  // which the link query uses to place flags.
  std::vector<std::map<std::string, size_t>> service_at(tenants.size()), entry_at(tenants.size());

  // Services must be read before entries, because each entry's flag vector is sized to the
  // tenant's service count at that point and its indices follow this query's order.
  query(tx,
        std::string("select uuid, name, internal_port, builtin, container from whitelist_services") +
            (only_first ? " where container = '' or container = ?" : "") +
            " order by builtin desc, container != '', name, uuid",
        args, [&](std::string uuid, std::string name, int64_t port, bool builtin, std::string owner) {
          WhitelistService service = read_service(uuid, name, port, builtin, owner);
          auto add = [&](size_t k) {
            service_at[k][uuid] = lists[k].second.size();
            lists[k].second.push_back(service);
          };
          // A global service goes into every requested tenant's list, and each tenant records its
          // own index for it; an owned service goes only into its owner's list, and one of an
          // unrequested tenant goes nowhere.
          if (owner.empty()) {
            for (size_t k = 0; k < lists.size(); ++k) add(k);
          } else if (std::optional<size_t> k = tenant_at(owner)) {
            add(*k);
          }
        });

  query(tx,
        std::string("select uuid, description, address, container from container_whitelists") +
            (only_first ? " where container = ?" : "") + " order by uuid",
        args, [&](std::string uuid, std::string description, std::string address, std::string tenant) {
          // Entries of containers that were not requested are skipped; flags start all off, one
          // for each service already placed for this tenant.
          std::optional<size_t> k = tenant_at(tenant);
          if (!k) return;
          WhitelistEntry e;
          e.uuid = uuid;
          e.description = description;
          e.address = address;
          e.enabled.assign(lists[*k].second.size(), false);
          entry_at[*k][uuid] = lists[*k].first.size();
          lists[*k].first.push_back(std::move(e));
        });

  // The external port is the tenant's own mapping for the service's internal port, or 0 through
  // coalesce when it has none; a link to a missing service also gets 0, since the left join leaves
  // its port null.
  query(tx,
        std::string("select w.container, m.whitelist, m.service, coalesce((select n.external_port from "
                    "network_mappings n where n.container = w.container and n.internal_port = s.internal_port), 0) "
                    "from whitelist_service_mappings m join container_whitelists w on w.uuid = m.whitelist "
                    "left join whitelist_services s on s.uuid = m.service") +
            (only_first ? " where w.container = ?" : ""),
        args, [&](std::string tenant, std::string entry, std::string service, int64_t external_port) {
          std::optional<size_t> k = tenant_at(tenant);
          if (!k) return;
          auto e = entry_at[*k].find(entry);
          auto s = service_at[*k].find(service);
          // A link to a service no longer offered (a removed global one) is ignored.
          if (e == entry_at[*k].end() || s == service_at[*k].end()) return;
          lists[*k].first[e->second].enabled[s->second] = true;
          // This is written once per link, each time with the same value for the same tenant and
          // service, so repeated writes agree.
          lists[*k].second[s->second].external_port = external_port;
        });
  return lists;
}

}  // namespace

std::pair<Whitelist, WhitelistServices> get_tenant_whitelist(Tx& tx, const std::string& tenant) {
  // With one tenant, only its rows and the global services are read; front() exists because the
  // result has one slot per tenant.
  return std::move(read_whitelists(tx, {tenant}, true).front());
}

std::vector<std::pair<Whitelist, WhitelistServices>> get_tenant_whitelists(Tx& tx,
                                                                           const std::vector<std::string>& tenants) {
  // An empty list returns at once, without running any query.
  if (tenants.empty()) return {};
  return read_whitelists(tx, tenants, false);
}

std::pair<Whitelist, WhitelistServices> GetTenantWhitelist(const std::string& tenant) {
  std::pair<Whitelist, WhitelistServices> result;
  db->begin([&](Tx& tx) { result = get_tenant_whitelist(tx, tenant); });
  return result;
}

// Unlike read_whitelists, this leaves out tenants' own services and orders ties by internal port
// rather than identifier; external_port stays 0.
WhitelistServices GetWhitelistServices() {
  WhitelistServices services;
  db->begin([&](Tx& tx) {
    query(tx,
          "select uuid, name, internal_port, builtin from whitelist_services where container = '' "
          "order by builtin desc, name, internal_port",
          {}, [&](std::string uuid, std::string name, int64_t port, bool builtin) {
            services.push_back(read_service(uuid, name, port, builtin, ""));
          });
  });
  return services;
}

// Example: with ports 10000, 10001 and 10003 stored, the ports whose successor is free are 10001
// and 10003, and the lowest plus one gives 10002. With only 10005 stored, the result is 10006. An
// empty table is handled first because the min query then has no port to start from.
int64_t next_available_port(Tx& tx) {
  int64_t stored = 0;
  query(tx, "select count(*) from network_mappings", {}, [&](int64_t n) { stored = n; });
  if (stored == 0) return kFirstExternalPort;
  int64_t port = 0;
  query(tx,
        "select min(external_port) + 1 from network_mappings "
        "where external_port + 1 not in (select external_port from network_mappings)",
        {}, [&](int64_t p) { port = p; });
  // Only the upper bound is checked: when 14999 is the lowest stored port with a free successor,
  // the result 15000 raises.
  if (port > kLastExternalPort) throw NewError("No ports available");
  return port;
}

void set_tenant_whitelist(Tx& tx, const std::string& tenant, const WhitelistServices& services,
                          const Whitelist& entries) {
  // Read before anything is deleted; these mappings stay in the table during the rewrite, so
  // next_available_port treats the tenant's current ports as taken and a kept port is never handed
  // out twice.
  std::map<int64_t, int64_t> old_map;  // internal port -> external port
  query(tx, "select internal_port, external_port from network_mappings where container = ?", {tenant},
        [&](int64_t internal_port, int64_t external_port) { old_map[internal_port] = external_port; });

  exec(tx, "delete from whitelist_services where container = ?", {tenant});
  // Links are found through the tenant's old entries, so they must be deleted before those entries
  // are.
  exec(tx,
       "delete from whitelist_service_mappings where whitelist in "
       "(select uuid from container_whitelists where container = ?)",
       {tenant});
  exec(tx, "delete from container_whitelists where container = ?", {tenant});

  // Read after the tenant's own services are deleted, so only built-in and global services are
  // known here; a listed service of the tenant's own is re-inserted below.
  std::map<std::string, int64_t> known;  // built-in and global services: identifier -> internal port
  query(tx, "select uuid, internal_port from whitelist_services where builtin > 0 or container = ''", {},
        [&](std::string uuid, int64_t port) { known[uuid] = port; });

  // The identifier and internal port that each position of the entries' flags stands for.
  std::vector<std::pair<std::string, int64_t>> targets;
  for (const WhitelistService& s : services) {
    auto k = known.find(s.uuid);
    // A known service is linked as it stands and never rewritten, so its name and port in the list
    // are ignored.
    if (!s.uuid.empty() && k != known.end()) {
      targets.emplace_back(s.uuid, k->second);
      continue;
    }
    // Anything else becomes the tenant's own service, stored with builtin false whatever the list
    // says, and keeps its identifier when it has one.
    std::string uuid = s.uuid.empty() ? Util::CreateUUID() : s.uuid;
    exec(tx, "insert into whitelist_services (uuid, name, internal_port, builtin, container) values (?,?,?,?,?)",
         {uuid, s.name, s.internal_port, false, tenant});
    targets.emplace_back(uuid, s.internal_port);
  }

  std::map<int64_t, int64_t> new_map;
  for (const WhitelistEntry& e : entries) {
    // Matches ValidateWhitelist, which also skips entries without an address.
    if (e.address.empty()) continue;
    std::string uuid = e.uuid.empty() ? Util::CreateUUID() : e.uuid;
    exec(tx, "insert into container_whitelists (uuid, container, description, address) values (?,?,?,?)",
         {uuid, tenant, e.description, e.address});
    // Flag i refers to targets[i]; flags past the service list are ignored, and a short flag list
    // leaves the remaining services off.
    for (size_t i = 0; i < e.enabled.size() && i < targets.size(); ++i) {
      if (!e.enabled[i]) continue;
      const auto& [service, port] = targets[i];
      exec(tx, "insert into whitelist_service_mappings (whitelist, service) values (?,?)", {uuid, service});
      // Port 0 (the web service) gets no mapping, and an internal port already mapped in this call
      // is not mapped again, so services or entries sharing one internal port share one external
      // port.
      if (port == 0 || new_map.contains(port)) continue;
      // A port mapped before keeps its stored row and its external port; new_map only records that
      // it survives.
      if (auto old = old_map.find(port); old != old_map.end()) {
        new_map[port] = old->second;
        continue;
      }
      // Each new row is inserted before the next lookup, so two new ports in one call get distinct
      // external ports: with 10000, 10001 and 10003 stored, they get 10002 and then 10004.
      int64_t external_port = next_available_port(tx);
      new_map[port] = external_port;
      exec(tx, "insert into network_mappings (container, external_port, internal_port) values (?,?,?)",
           {tenant, external_port, port});
    }
  }

  // Mappings that no entry re-enabled are dropped last, after every allocation that could raise.
  for (const auto& [internal_port, external_port] : old_map) {
    if (new_map.contains(internal_port)) continue;
    exec(tx, "delete from network_mappings where container = ? and internal_port = ?", {tenant, internal_port});
  }
}

void SetTenantWhitelist(const std::string& tenant, const WhitelistServices& services, const Whitelist& entries) {
  db->begin([&](Tx& tx) { set_tenant_whitelist(tx, tenant, services, entries); });
}

void SetWhitelistServices(const WhitelistServices& services) {
  db->begin([&](Tx& tx) {
    // Built-in global services survive the delete below and must not be inserted again, so their
    // identifiers are collected first.
    std::set<std::string> builtin;
    query(tx, "select uuid from whitelist_services where container = '' and builtin > 0", {},
          [&](std::string uuid) { builtin.insert(uuid); });
    // The container filter leaves tenants' own services untouched, and read_whitelists skips links
    // to the global services removed here.
    exec(tx, "delete from whitelist_services where container = '' and builtin = 0");
    for (const WhitelistService& s : services) {
      if (!s.uuid.empty() && builtin.contains(s.uuid)) continue;
      // A listed non-built-in service that has an identifier is re-inserted under it, so existing
      // links to it still match by identifier.
      std::string uuid = s.uuid.empty() ? Util::CreateUUID() : s.uuid;
      exec(tx, "insert into whitelist_services (uuid, name, internal_port, builtin, container) values (?,?,?,?,?)",
           {uuid, s.name, s.internal_port, false, ""});
    }
  });
}

// ---- checks ----

bool ValidateWhitelistServices(const WhitelistServices& services) {
  for (const WhitelistService& s : services) {
    // The exemption needs all three conditions: a service named Web with port 0 that is not
    // built-in still raises.
    if (s.name == "Web" && s.builtin && s.internal_port == 0) continue;
    // Example: 0 and 70000 raise, while 1 and 65535 pass.
    if (s.internal_port < 1 || s.internal_port > 65535)
      throw NewError("Invalid internal port number %d", s.internal_port);
  }
  return true;
}

bool ValidateWhitelist(const Whitelist& entries) {
  std::set<std::string> seen;
  for (const WhitelistEntry& e : entries) {
    if (e.address.empty()) continue;
    if (!Valid::IPAddress(e.address)) throw NewError("Invalid IP Address %s", e.address);
    if (seen.contains(e.address)) throw NewError("Duplicate IP Address %s", e.address);
    // Checks run in this order: format, then duplicate, then flags; an address enters `seen` only
    // after passing all three.
    if (e.NoneEnabled()) throw NewError("No services enabled for %s", e.address);
    seen.insert(e.address);
  }
  return true;
}

// ---- views for the firewall and the web front ----

std::vector<tenant_forwarding> TenantForwardings() {
  std::vector<tenant_forwarding> result;
  db->begin([&](Tx& tx) {
    // Maps each container identifier to its index in result, so every container gets a record,
    // even one with no mappings or entries.
    std::map<std::string, size_t> at;
    query(tx, "select uuid, name, ip4_address from containers", {},
          [&](std::string uuid, std::string name, std::string address) {
            tenant_forwarding f;
            f.name = name;
            f.internal_address = address;
            at[uuid] = result.size();
            result.push_back(std::move(f));
          });
    query(tx, "select container, external_port, internal_port from network_mappings", {},
          [&](std::string tenant, int64_t external_port, int64_t internal_port) {
            // Mappings of containers that are missing from the containers table are dropped.
            auto p = at.find(tenant);
            if (p == at.end()) return;
            result[p->second].nat[static_cast<uint16_t>(external_port)] = static_cast<uint16_t>(internal_port);
          });
    // One row per link of each entry, one with no service for an entry without
    // links; a missing service reads as port 0.
    query(tx,
          "select w.container, w.address, s.internal_port from container_whitelists w "
          "left join whitelist_service_mappings m on m.whitelist = w.uuid "
          "left join whitelist_services s on s.uuid = m.service",
          {}, [&](std::string tenant, std::string address, int64_t internal_port) {
            auto p = at.find(tenant);
            if (p == at.end()) return;
            // Entries of one tenant that share an address merge into one port list here.
            result[p->second].whitelist[address].push_back(static_cast<uint16_t>(internal_port));
          });
  });
  return result;
}

std::vector<std::string> TenantWebAddresses(const std::string& tenant) {
  std::vector<std::string> addresses;
  db->begin([&](Tx& tx) {
    // With inner joins, entries without links and links to removed services give no row; an entry
    // linked to two port-0 services appears twice.
    query(tx,
          "select w.address from container_whitelists w "
          "join whitelist_service_mappings m on m.whitelist = w.uuid "
          "join whitelist_services s on s.uuid = m.service "
          "where w.container = ? and s.internal_port = 0",
          {tenant}, [&](std::string address) { addresses.push_back(address); });
  });
  return addresses;
}

// ---- host whitelist ----

std::vector<HostWhitelistEntry> list_host_whitelist(Tx& tx) {
  std::vector<HostWhitelistEntry> entries;
  // Adding http and https and reading the sum as a bool makes web true when either column is set.
  query(tx, "select id, description, address, ssh, http + https from host_services", {},
        [&](int64_t id, std::string description, std::string address, bool ssh, bool web) {
          entries.push_back(HostWhitelistEntry{id, description, address, ssh, web});
        });
  return entries;
}

std::vector<HostWhitelistEntry> ListHostWhitelist() {
  std::vector<HostWhitelistEntry> entries;
  db->begin([&](Tx& tx) { entries = list_host_whitelist(tx); });
  return entries;
}

bool HostWhiteListEmpty() {
  int64_t n = 0;
  db->begin([&](Tx& tx) { query(tx, "select count(*) from host_services", {}, [&](int64_t v) { n = v; }); });
  return n == 0;
}

namespace {

// A network that covers every address of its family ("/0"), or any network of
// "0.0.0.0": either would open the host to everyone.
bool opens_to_everyone(std::string_view address) {
  if (address.starts_with("0.0.0.0/")) return true;
  size_t slash = address.find('/');
  return slash != std::string_view::npos && address.substr(slash + 1) == "0";
}

}  // namespace

void validate_host_whitelist(const std::vector<HostWhitelistEntry>& entries) {
  std::set<std::string> seen;
  for (const HostWhitelistEntry& e : entries) {
    // Checks run in this order: format, then duplicate, then the open-to-everyone rule; an address
    // enters `seen` only after passing all three.
    if (!Valid::IPAddress(e.address)) throw NewError("Invalid IP Address %s", e.address);
    if (seen.contains(e.address)) throw NewError("Duplicate IP Address %s", e.address);
    if (opens_to_everyone(e.address)) throw NewError("Address %s is not allowed", e.address);
    seen.insert(e.address);
  }
}

void SetHostWhitelist(const std::vector<HostWhitelistEntry>& entries) {
  validate_host_whitelist(entries);
  // The checks run before any transaction, so a refused list raises before the table is touched.
  RestoreHostWhitelist(entries);
}

void RestoreHostWhitelist(const std::vector<HostWhitelistEntry>& entries) {
  db->begin([&](Tx& tx) {
    exec(tx, "delete from host_services");
    // Each entry is taken by value, so insert can set its id without changing the caller's list.
    for (HostWhitelistEntry e : entries) e.insert(tx);
  });
}

}  // namespace vo
