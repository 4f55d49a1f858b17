// The records the store keeps in memory beside their tables: users, sessions,
// API keys and RADIUS servers. The families that own them (users, sessions,
// API keys, RADIUS servers) add their operations in their own files; these are
// only the shapes.
//
// Thread-safe: plain values. The copies inside `DB` are touched only inside
// store transactions (db.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace vo {

// 0: no role; 1: "System Owner"; 2: "Reseller"; -2: a session bound to its
// tenant by the tenant's own API key (`kRoleTenantKey`, auth/permissions.h).
using Role = int64_t;

// One stored user (table `users`).
struct User {
  std::string id;
  Role role = 0;
  std::string username;
  std::string passwordhash;
  std::string displayname;
  std::string company_name;
  std::string contact_name;
  std::string phone_number;
  std::string contact_address;
  std::string email_address;
  std::string notes;
  bool is_auto_created = false;
  // Never stored: for the user of a session opened with a tenant's own API
  // key, that tenant's identifier (the session's `tenant_id`); empty otherwise.
  std::string tenant_id;
};

// One login session; lives only in memory (`DB::sessions`).
struct Session {
  std::string id;       // 32 lowercase hex digits
  std::string user_id;  // empty: a session without a stored user
  std::chrono::system_clock::time_point created;
  std::chrono::system_clock::time_point accessed;
  Role role = 0;  // read only when user_id is empty
  std::string username;
  std::string displayname;
  // Set when the session was opened with a tenant's own API key (the key the
  // tenant's row names): that tenant's identifier. Such a session acts on that
  // tenant only, whatever the key's stored role; empty for every other login.
  std::string tenant_id;
  // The name of the API key the session was opened with; empty for every
  // other login.
  std::string api_key;
};

// One API key (table `api_keys`); `key` is the SHA-256 hex of the key text.
struct ApiKey {
  std::string name;
  std::string key;
  vo::Role role = 0;
};

// One RADIUS server (tables `radius_servers` and `radius_vsas`).
struct RadiusServer {
  std::string name;
  std::string address;
  std::string shared_secret;
  std::string authentication;  // "chap", "plain" or empty
  std::map<std::string, std::string> vsas;
};

}  // namespace vo
