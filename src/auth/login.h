// Logins: the password login over the configured methods, the API key login,
// and the binding of a console connection to the session a login gives.
//
// Every login writes its structured records (category "SECURITY", event
// "login", an empty message); no record or debug line ever holds a password,
// a hash, a key text or a session identifier. Password hashes are compared in
// constant time.
//
// Thread-safe: yes. A whole password login runs inside one store operation; the
// binding operations take the connection's lock exclusively before it.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "server/client.h"
#include "store/db.h"
#include "store/records.h"

namespace vo {

// ---- inside a store operation ----

// Prunes the sessions, then tries the methods "auth_first_method",
// "auth_second_method", "auth_third_method" in that order, skipping empty ones
// and "oidc"; the first session a method gives is the result.
std::optional<Session> login_user(Tx& tx, const std::string& username, const std::string& password,
                                  const std::string& remote_address);
// "local": the local password method; "radius": the RADIUS method; any other
// name: no session and nothing logged.
std::optional<Session> tryAuthMethod(Tx& tx, const std::string& method, const std::string& username,
                                     const std::string& password, const std::string& remote_address);
// The stored user of that exact name whose password hash equals that of
// `password`: a session for it, the event "client-authenticated" and the INFO
// record {"category", "event", "method": "local", "user", "host"}. A wrong
// password writes the ERROR record with the same attributes; an unknown name
// writes nothing.
std::optional<Session> login_local_user(Tx& tx, const std::string& username, const std::string& password,
                                        const std::string& remote_address);
// The RADIUS method. Until the RADIUS client exists no server accepts: it writes
// the ERROR record {"category", "event", "method": "radius", "user", "host"}
// that a login no server accepted writes, and gives no session.
std::optional<Session> login_radius_user(Tx& tx, const std::string& username, const std::string& password,
                                         const std::string& remote_address);
// (found, key name, role) for the key text, through the API key cache.
std::tuple<bool, std::string, Role> apiKeyAuth(Tx& tx, const std::string& key_text);

// ---- store operations ----

// One operation around `login_user`; a copy of the new session or none.
std::optional<Session> LoginUser(const std::string& username, const std::string& password,
                                 const std::string& remote_address);
// The API key login: a session without a user, with the key's role and the
// names "api_" + key name, and the INFO record {"category", "event", "method":
// "api_key", "app": key name, "host"}; an unknown key writes the ERROR record
// {"category", "event", "method": "api_key", "host"}. No event, no pruning.
std::optional<Session> LoginUserByKey(const std::string& key_text, const std::string& remote_address);

// ---- the connection's binding ----

// Under the connection's lock held exclusively: resumes the session
// (`LoginSession`: prune, expiry, renewal) and binds it; none leaves the
// binding as it was.
std::optional<Session> AuthenticateSession(Client& client, const std::string& id);
// Under the connection's lock held exclusively: `LoginUser` with the
// connection's address and, on success, binds the new session.
std::optional<Session> AuthenticateUser(Client& client, const std::string& username, const std::string& password);

}  // namespace vo
