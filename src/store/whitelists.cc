#include "store/whitelists.h"

#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "core/util.h"

namespace vo {

namespace {

constexpr int64_t kFirstExternalPort = 10000;
constexpr int64_t kLastExternalPort = 14999;

WhitelistService read_service(const std::string& uuid, const std::string& name, int64_t port, bool builtin,
                              const std::string& container) {
  WhitelistService s;
  s.UUID = uuid;
  s.Name = name;
  s.InternalPort = port;
  s.Builtin = builtin;
  s.Global = container.empty();
  s.Forwarding = port != 0;
  return s;
}

}  // namespace

bool WhitelistEntry::NoneEnabled() const {
  for (bool flag : Enabled)
    if (flag) return false;
  return true;
}

void HostWhitelistEntry::insert(Tx& tx) {
  ID = vo::insert(tx, "insert into host_services (description, address, ssh, http, https) values (?,?,?,?,?)",
                  {Description, Address, SSH, Web, Web})
           .first;
}

// ---- tenant whitelists ----

namespace {

// The whitelists of the tenants `containers`, in that order, from one query
// per table: of the rows of the first tenant alone when `only_first`, else of
// every row. The orders are total (the identifier last), so a tenant's lists
// are the same whichever rows are read.
std::vector<std::pair<Whitelist, WhitelistServices>> read_whitelists(Tx& tx, const std::vector<std::string>& containers,
                                                                     bool only_first) {
  std::map<std::string, size_t> at;  // tenant -> position in `containers`
  for (size_t k = 0; k < containers.size(); ++k) at.emplace(containers[k], k);
  auto tenant_at = [&](const std::string& container) {
    auto it = at.find(container);
    return it == at.end() ? std::optional<size_t>() : it->second;
  };
  SqlArgs args;
  if (only_first) args.push_back(containers.front());
  std::vector<std::pair<Whitelist, WhitelistServices>> lists(containers.size());
  std::vector<std::map<std::string, size_t>> service_at(containers.size()), entry_at(containers.size());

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
          if (owner.empty()) {
            for (size_t k = 0; k < lists.size(); ++k) add(k);
          } else if (std::optional<size_t> k = tenant_at(owner)) {
            add(*k);
          }
        });

  query(tx,
        std::string("select uuid, description, address, container from container_whitelists") +
            (only_first ? " where container = ?" : "") + " order by uuid",
        args, [&](std::string uuid, std::string description, std::string address, std::string container) {
          std::optional<size_t> k = tenant_at(container);
          if (!k) return;
          WhitelistEntry e;
          e.UUID = uuid;
          e.Description = description;
          e.Address = address;
          e.Enabled.assign(lists[*k].second.size(), false);
          entry_at[*k][uuid] = lists[*k].first.size();
          lists[*k].first.push_back(std::move(e));
        });

  query(tx,
        std::string("select w.container, m.whitelist, m.service, coalesce((select n.external_port from "
                    "network_mappings n where n.container = w.container and n.internal_port = s.internal_port), 0) "
                    "from whitelist_service_mappings m join container_whitelists w on w.uuid = m.whitelist "
                    "left join whitelist_services s on s.uuid = m.service") +
            (only_first ? " where w.container = ?" : ""),
        args, [&](std::string container, std::string entry, std::string service, int64_t external_port) {
          std::optional<size_t> k = tenant_at(container);
          if (!k) return;
          auto e = entry_at[*k].find(entry);
          auto s = service_at[*k].find(service);
          // A link to a service no longer offered (a removed global one) is ignored.
          if (e == entry_at[*k].end() || s == service_at[*k].end()) return;
          lists[*k].first[e->second].Enabled[s->second] = true;
          lists[*k].second[s->second].ExternalPort = external_port;
        });
  return lists;
}

}  // namespace

std::pair<Whitelist, WhitelistServices> get_tenant_whitelist(Tx& tx, const std::string& container) {
  return std::move(read_whitelists(tx, {container}, true).front());
}

std::vector<std::pair<Whitelist, WhitelistServices>> get_tenant_whitelists(Tx& tx,
                                                                             const std::vector<std::string>& containers) {
  if (containers.empty()) return {};
  return read_whitelists(tx, containers, false);
}

std::pair<Whitelist, WhitelistServices> GetTenantWhitelist(const std::string& container) {
  std::pair<Whitelist, WhitelistServices> result;
  db->begin([&](Tx& tx) { result = get_tenant_whitelist(tx, container); });
  return result;
}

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

int64_t next_available_port(Tx& tx) {
  int64_t stored = 0;
  query(tx, "select count(*) from network_mappings", {}, [&](int64_t n) { stored = n; });
  if (stored == 0) return kFirstExternalPort;
  int64_t port = 0;
  query(tx,
        "select min(external_port) + 1 from network_mappings "
        "where external_port + 1 not in (select external_port from network_mappings)",
        {}, [&](int64_t p) { port = p; });
  if (port > kLastExternalPort) throw NewError("No ports available");
  return port;
}

void set_tenant_whitelist(Tx& tx, const std::string& container, const WhitelistServices& services,
                          const Whitelist& entries) {
  std::map<int64_t, int64_t> old_map;  // internal port -> external port
  query(tx, "select internal_port, external_port from network_mappings where container = ?", {container},
        [&](int64_t internal_port, int64_t external_port) { old_map[internal_port] = external_port; });

  exec(tx, "delete from whitelist_services where container = ?", {container});
  exec(tx,
       "delete from whitelist_service_mappings where whitelist in "
       "(select uuid from container_whitelists where container = ?)",
       {container});
  exec(tx, "delete from container_whitelists where container = ?", {container});

  std::map<std::string, int64_t> known;  // built-in and global services: identifier -> internal port
  query(tx, "select uuid, internal_port from whitelist_services where builtin > 0 or container = ''", {},
        [&](std::string uuid, int64_t port) { known[uuid] = port; });

  // The identifier and internal port that each position of the entries' flags stands for.
  std::vector<std::pair<std::string, int64_t>> targets;
  for (const WhitelistService& s : services) {
    auto k = known.find(s.UUID);
    if (!s.UUID.empty() && k != known.end()) {
      targets.emplace_back(s.UUID, k->second);
      continue;
    }
    std::string uuid = s.UUID.empty() ? Util::CreateUUID() : s.UUID;
    exec(tx, "insert into whitelist_services (uuid, name, internal_port, builtin, container) values (?,?,?,?,?)",
         {uuid, s.Name, s.InternalPort, false, container});
    targets.emplace_back(uuid, s.InternalPort);
  }

  std::map<int64_t, int64_t> new_map;
  for (const WhitelistEntry& e : entries) {
    if (e.Address.empty()) continue;
    std::string uuid = e.UUID.empty() ? Util::CreateUUID() : e.UUID;
    exec(tx, "insert into container_whitelists (uuid, container, description, address) values (?,?,?,?)",
         {uuid, container, e.Description, e.Address});
    for (size_t i = 0; i < e.Enabled.size() && i < targets.size(); ++i) {
      if (!e.Enabled[i]) continue;
      const auto& [service, port] = targets[i];
      exec(tx, "insert into whitelist_service_mappings (whitelist, service) values (?,?)", {uuid, service});
      if (port == 0 || new_map.contains(port)) continue;
      if (auto old = old_map.find(port); old != old_map.end()) {
        new_map[port] = old->second;
        continue;
      }
      int64_t external_port = next_available_port(tx);
      new_map[port] = external_port;
      exec(tx, "insert into network_mappings (container, external_port, internal_port) values (?,?,?)",
           {container, external_port, port});
    }
  }

  for (const auto& [internal_port, external_port] : old_map) {
    if (new_map.contains(internal_port)) continue;
    exec(tx, "delete from network_mappings where container = ? and internal_port = ?", {container, internal_port});
  }
}

void SetTenantWhitelist(const std::string& container, const WhitelistServices& services, const Whitelist& entries) {
  db->begin([&](Tx& tx) { set_tenant_whitelist(tx, container, services, entries); });
}

void SetWhitelistServices(const WhitelistServices& services) {
  db->begin([&](Tx& tx) {
    std::set<std::string> builtin;
    query(tx, "select uuid from whitelist_services where container = '' and builtin > 0", {},
          [&](std::string uuid) { builtin.insert(uuid); });
    exec(tx, "delete from whitelist_services where container = '' and builtin = 0");
    for (const WhitelistService& s : services) {
      if (!s.UUID.empty() && builtin.contains(s.UUID)) continue;
      std::string uuid = s.UUID.empty() ? Util::CreateUUID() : s.UUID;
      exec(tx, "insert into whitelist_services (uuid, name, internal_port, builtin, container) values (?,?,?,?,?)",
           {uuid, s.Name, s.InternalPort, false, ""});
    }
  });
}

// ---- checks ----

bool ValidateWhitelistServices(const WhitelistServices& services) {
  for (const WhitelistService& s : services) {
    if (s.Name == "Web" && s.Builtin && s.InternalPort == 0) continue;
    if (s.InternalPort < 1 || s.InternalPort > 65535) throw NewError("Invalid internal port number %d", s.InternalPort);
  }
  return true;
}

bool ValidateWhitelist(const Whitelist& entries) {
  std::set<std::string> seen;
  for (const WhitelistEntry& e : entries) {
    if (e.Address.empty()) continue;
    if (!Valid::IPAddress(e.Address)) throw NewError("Invalid IP Address %s", e.Address);
    if (seen.contains(e.Address)) throw NewError("Duplicate IP Address %s", e.Address);
    if (e.NoneEnabled()) throw NewError("No services enabled for %s", e.Address);
    seen.insert(e.Address);
  }
  return true;
}

// ---- views for the firewall and the web front ----

std::vector<tenant_forwarding> TenantForwardings() {
  std::vector<tenant_forwarding> result;
  db->begin([&](Tx& tx) {
    std::map<std::string, size_t> at;
    query(tx, "select uuid, name, ip4_address from containers", {},
          [&](std::string uuid, std::string name, std::string address) {
            tenant_forwarding f;
            f.Name = name;
            f.InternalAddress = address;
            at[uuid] = result.size();
            result.push_back(std::move(f));
          });
    query(tx, "select container, external_port, internal_port from network_mappings", {},
          [&](std::string container, int64_t external_port, int64_t internal_port) {
            auto p = at.find(container);
            if (p == at.end()) return;
            result[p->second].NAT[static_cast<uint16_t>(external_port)] = static_cast<uint16_t>(internal_port);
          });
    // One row per link of each entry, one with no service for an entry without
    // links; a missing service reads as port 0.
    query(tx,
          "select w.container, w.address, s.internal_port from container_whitelists w "
          "left join whitelist_service_mappings m on m.whitelist = w.uuid "
          "left join whitelist_services s on s.uuid = m.service",
          {}, [&](std::string container, std::string address, int64_t internal_port) {
            auto p = at.find(container);
            if (p == at.end()) return;
            result[p->second].Whitelist[address].push_back(static_cast<uint16_t>(internal_port));
          });
  });
  return result;
}

std::vector<std::string> TenantWebAddresses(const std::string& container) {
  std::vector<std::string> addresses;
  db->begin([&](Tx& tx) {
    query(tx,
          "select w.address from container_whitelists w "
          "join whitelist_service_mappings m on m.whitelist = w.uuid "
          "join whitelist_services s on s.uuid = m.service "
          "where w.container = ? and s.internal_port = 0",
          {container}, [&](std::string address) { addresses.push_back(address); });
  });
  return addresses;
}

// ---- host whitelist ----

std::vector<HostWhitelistEntry> list_host_whitelist(Tx& tx) {
  std::vector<HostWhitelistEntry> entries;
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
    if (!Valid::IPAddress(e.Address)) throw NewError("Invalid IP Address %s", e.Address);
    if (seen.contains(e.Address)) throw NewError("Duplicate IP Address %s", e.Address);
    if (opens_to_everyone(e.Address)) throw NewError("Address %s is not allowed", e.Address);
    seen.insert(e.Address);
  }
}

void SetHostWhitelist(const std::vector<HostWhitelistEntry>& entries) {
  validate_host_whitelist(entries);
  RestoreHostWhitelist(entries);
}

void RestoreHostWhitelist(const std::vector<HostWhitelistEntry>& entries) {
  db->begin([&](Tx& tx) {
    exec(tx, "delete from host_services");
    for (HostWhitelistEntry e : entries) e.insert(tx);
  });
}

}  // namespace vo
