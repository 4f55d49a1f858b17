/*
 * Creates sessions from a password or an API key and binds them to a console connection. LoginUser
 * reads the configured methods and tries them in order. A leading local method runs inside the
 * first store operation, and each later method runs through TryAuthMethod. The RADIUS path asks
 * each server outside any operation and opens one only to store the session. Successful logins
 * store a session with put_session and defer their INFO record through tx.AfterCommit, while
 * failure records, where written, go out at once.
 */
#include "auth/login.h"

#include <mutex>
#include <vector>

#include "auth/permissions.h"
#include "auth/radius.h"
#include "core/log.h"
#include "core/util.h"
#include "server/sessions.h"
#include "store/api_keys.h"
#include "store/events.h"
#include "store/radius_servers.h"
#include "store/settings.h"
#include "store/settings_keys.h"
#include "store/users.h"

namespace vo {
namespace {

ordered_json login_record(const char* method, const std::string& username, const std::string& remote_address) {
  return ordered_json{
      {"category", "SECURITY"}, {"event", "login"}, {"method", method}, {"user", username}, {"host", remote_address}};
}

// Fills only the identifier and the two times, which get the same instant; callers add the user,
// role and names.
Session new_session(Tx& tx) {
  Session s;
  s.id = make_session_id(tx);
  s.created = s.accessed = session_now();
  return s;
}

}  // namespace

std::optional<Session> login_local_user(Tx& tx, const std::string& username, const std::string& password,
                                        const std::string& remote_address) {
  const auto& users = tx.db().users_by_username;
  auto it = users.find(username);
  if (it == users.end()) return std::nullopt;
  if (!Util::SecureEquals(Util::PasswordHash(password), it->second->passwordhash)) {
    log::Error(login_record("local", username, remote_address));
    return std::nullopt;
  }
  Session s = new_session(tx);
  s.user_id = it->second->id;
  put_session(tx, s);
  create_event(tx, "client-authenticated", username, remote_address);
  // The success record is built now but handed to AfterCommit, unlike the failure record above,
  // which is written immediately.
  tx.AfterCommit([record = login_record("local", username, remote_address)] { log::Info(record); });
  return s;
}

std::tuple<bool, std::string, Role> ApiKeyAuth(Tx& tx, const std::string& key_text) {
  std::optional<ApiKey> key = api_key_for_text(tx, key_text);
  if (!key) return {false, "", 0};
  return {true, key->name, key->role};
}

std::optional<Session> LoginUser(const std::string& username, const std::string& password,
                                 const std::string& remote_address) {
  // A method counts only when it is non-empty and not "oidc", which this password login never
  // runs.
  auto usable = [](const std::string& method) { return !method.empty() && method != "oidc"; };
  std::vector<std::string> methods;
  size_t next = 0;
  std::optional<Session> s;
  db->begin([&](Tx& tx) {
    prune_sessions(tx, session_now());
    methods = {get_setting(tx, setting::kAuthFirstMethod), get_setting(tx, setting::kAuthSecondMethod),
               get_setting(tx, setting::kAuthThirdMethod)};
    // A local first method is tried in the same store operation: the usual
    // login then takes the store lock once.
    while (next < methods.size() && !usable(methods[next])) ++next;
    // Example: with methods "", "local", "radius", index 0 is skipped and local runs at index 1 in
    // this operation. next then becomes 2, so after a wrong password the loop goes straight to
    // radius. With radius first, nothing runs here and next still points at it.
    if (next < methods.size() && methods[next] == "local") {
      s = login_local_user(tx, username, password, remote_address);
      ++next;
    }
  });
  if (s) return s;
  for (; next < methods.size(); ++next) {
    if (!usable(methods[next])) continue;
    // The loop re-checks usability because later entries may be empty or "oidc". A second "local"
    // entry would be tried again in its own operation.
    if (auto found = TryAuthMethod(methods[next], username, password, remote_address)) return found;
  }
  return std::nullopt;
}

std::optional<Session> TryAuthMethod(const std::string& method, const std::string& username,
                                     const std::string& password, const std::string& remote_address) {
  std::optional<Session> s;
  // Any name other than these two leaves s empty. "local" opens a fresh store operation on every
  // call.
  if (method == "local") db->begin([&](Tx& tx) { s = login_local_user(tx, username, password, remote_address); });
  if (method == "radius") s = LoginRadiusUser(username, password, remote_address);
  return s;
}

std::optional<Session> LoginRadiusUser(const std::string& username, const std::string& password,
                                       const std::string& remote_address) {
  // Servers are asked strictly one after another, so each slow or failing server delays the next.
  for (const RadiusServer& server : RadiusServers()) {
    auto [accepted, error] = radius_auth(server, username, password);
    if (error) {
      log::Warn(
          ordered_json{{"category", "SECURITY"}, {"event", "login"}, {"user", username}, {"host", remote_address}},
          Format("RADIUS server %s error: %v", server.address, *error));
      continue;
    }
    if (!accepted) continue;
    std::optional<Session> s;
    db->begin([&](Tx& tx) {
      Session created = new_session(tx);
      // The role is fixed here instead of taken from the server's reply, and no user_id is set.
      created.role = kRoleSystemOwner;
      created.username = created.displayname = username;
      put_session(tx, created);
      create_event(tx, "client-authenticated", username, remote_address);
      tx.AfterCommit([record = ordered_json{{"category", "SECURITY"},
                                            {"event", "login"},
                                            {"method", "radius"},
                                            {"radius_server", server.address},
                                            {"user", username},
                                            {"host", remote_address}}] { log::Info(record); });
      s = created;
    });
    // The first accepting server ends the search, so later servers are never asked.
    return s;
  }
  log::Error(login_record("radius", username, remote_address));
  return std::nullopt;
}

std::optional<Session> LoginUserByKey(const std::string& key_text, const std::string& remote_address) {
  std::optional<Session> s;
  db->begin([&](Tx& tx) {
    auto [found, name, role] = ApiKeyAuth(tx, key_text);
    if (!found) {
      log::Error(
          ordered_json{{"category", "SECURITY"}, {"event", "login"}, {"method", "api_key"}, {"host", remote_address}});
      return;
    }
    // A tenant's own key is readable by everything inside that tenant, so its
    // session acts on that tenant only, whatever role the key is stored with;
    // so does a key narrowed to a tenant, and one narrowed to none logs in not.
    KeyReach reach = reach_of_api_key(tx, name);
    if (reach.none) {
      log::Error(ordered_json{{"category", "SECURITY"},
                              {"event", "login"},
                              {"method", "api_key"},
                              {"app", name},
                              {"host", remote_address},
                              {"reason", "the key was narrowed to no tenant"}});
      return;
    }
    Session created = new_session(tx);
    created.role = role;
    created.username = created.displayname = "api_" + name;
    created.tenant_id = reach.tenant;
    created.api_key = name;
    // A tenant binding overrides the stored role: a key reaching one tenant acts as
    // kRoleTenantKey, whatever role it was added with.
    if (!created.tenant_id.empty()) created.role = kRoleTenantKey;
    put_session(tx, created);
    // The init-capture copies the key name, so the deferred record owns its text after this
    // callback returns.
    tx.AfterCommit([name = name, remote_address] {
      log::Info(ordered_json{{"category", "SECURITY"},
                             {"event", "login"},
                             {"method", "api_key"},
                             {"app", name},
                             {"host", remote_address}});
    });
    s = created;
  });
  return s;
}

std::optional<Session> AuthenticateSession(Client& client, const std::string& id) {
  // The exclusive lock is held across LoginSession, so other holders of the mutex wait until the
  // binding is settled. When no session is found, session_id keeps its old value.
  std::unique_lock lock(client.mutex);
  std::optional<Session> s = LoginSession(id);
  if (s) client.session_id = s->id;
  return s;
}

std::optional<Session> AuthenticateUser(Client& client, const std::string& username, const std::string& password) {
  // A failed login returns before the lock is taken and leaves session_id untouched.
  std::optional<Session> s = LoginUser(username, password, client.remote_address());
  if (!s) return s;
  std::unique_lock lock(client.mutex);
  client.session_id = s->id;
  return s;
}

}  // namespace vo
