/*
 * Keeps the RADIUS server list in two tables plus the cached copy that RadiusServers hands out,
 * and replaces it only as a whole. SetRadiusServers fills blank secrets from the cached list by
 * name, then runs validate_radius_servers, and only after it passes opens the write operation.
 * That operation empties both tables, reinserts the named servers and their attributes, and
 * rebuilds the cache from the new rows.
 */
#include "store/radius_servers.h"

#include <set>

#include "store/init.h"

namespace vo {
namespace {

// The six characters isspace accepts in the C locale, tested directly so the result does not
// follow the current locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Also true for an empty string, so an empty secret counts as blank just like one made of spaces.
bool blank(const std::string& text) {
  for (char c : text) {
    if (!is_blank(c)) return false;
  }
  return true;
}

// Decimal numbers joined by single hyphens: "9", "9-1", "311-26-3".
bool attribute_key(const std::string& key) {
  // True only right after a digit; a hyphen needs it and clears it, so "-9" and "9--1" fail at a
  // hyphen and "9-" fails at the end.
  bool digit_before = false;
  for (char c : key) {
    if (c >= '0' && c <= '9') {
      digit_before = true;
    } else if (c == '-' && digit_before) {
      digit_before = false;
    } else {
      return false;
    }
  }
  return digit_before;
}

}  // namespace

std::vector<RadiusServer> RadiusServers() {
  std::vector<RadiusServer> servers;
  db->begin([&](Tx& tx) { servers = tx.db().radius_servers; });
  return servers;
}

void validate_radius_servers(const std::vector<RadiusServer>& servers) {
  std::set<std::string> names;
  for (const RadiusServer& s : servers) {
    if (s.name.empty()) continue;
    // insert reports false for a name already seen, so the second of two servers named "a" raises.
    if (!names.insert(s.name).second) throw NewError("Server name must be unique");
    if (s.address.empty()) throw NewError("Server address is required");
    if (blank(s.shared_secret)) throw NewError("Shared secret is required");
    if (!s.authentication.empty() && s.authentication != "plain" && s.authentication != "chap")
      throw NewError("Invalid authentication method");
    for (const auto& [key, value] : s.vsas) {
      if (!key.empty() && !attribute_key(key)) throw NewError("Vendor-specific attribute formatted incorrectly");
    }
  }
}

void SetRadiusServers(std::vector<RadiusServer> servers) {
  std::vector<RadiusServer> current = RadiusServers();
  for (RadiusServer& s : servers) {
    // A server whose name matches no current one keeps its blank secret and fails validation
    // below.
    if (!blank(s.shared_secret)) continue;
    for (const RadiusServer& stored : current) {
      if (stored.name == s.name) {
        s.shared_secret = stored.shared_secret;
        break;
      }
    }
  }
  validate_radius_servers(servers);
  db->begin([&](Tx& tx) {
    // Ids are list positions, so both tables are emptied rather than matched row by row.
    exec(tx, "delete from radius_servers");
    exec(tx, "delete from radius_vsas");
    for (size_t i = 0; i < servers.size(); ++i) {
      const RadiusServer& s = servers[i];
      if (s.name.empty()) continue;
      // Positions count skipped nameless entries, so ids can have gaps: a list of a nameless
      // server and then "a" stores "a" under id 1.
      auto id = static_cast<int64_t>(i);
      exec(tx, "insert into radius_servers (id, name, address, shared_secret, authentication) values (?,?,?,?,?)",
           {id, s.name, s.address, Secret(s.shared_secret), s.authentication});
      for (const auto& [key, value] : s.vsas) {
        if (key.empty()) continue;
        exec(tx, "insert into radius_vsas (server_id, key, value) values (?,?,?)", {id, key, value});
      }
    }
    load_radius_servers(tx);
  });
}

}  // namespace vo
