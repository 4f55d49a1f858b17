// Logins: the password login over the configured methods, the API key login,
// and the binding of a console connection to the session a login gives.
//
// Every login writes its structured records (category "SECURITY", event
// "login", an empty message); no record or debug line ever holds a password,
// a hash, a key text or a session identifier. Password hashes are compared in
// constant time.
//
// Thread-safe: yes. A password login is several store operations: one prunes
// the sessions and reads the methods, then each method runs its own. The RADIUS
// method asks its servers between store operations, so a login waiting seconds
// for a server holds neither the store's lock nor the connection's; the
// binding takes the connection's lock exclusively once the login has ended.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "server/client.h"
#include "store/db.h"
#include "store/records.h"

namespace vo {

// ---- inside a store operation ----

// The stored user of that exact name whose password hash equals that of
// `password`: a session for it, the event "client-authenticated" and the INFO
// record {"category", "event", "method": "local", "user", "host"}. A wrong
// password writes the ERROR record with the same attributes; an unknown name
// writes nothing.
std::optional<Session> login_local_user(Tx& tx, const std::string& username, const std::string& password,
                                        const std::string& remote_address);
// (found, key name, role) for the key text, through the API key cache.
std::tuple<bool, std::string, Role> ApiKeyAuth(Tx& tx, const std::string& key_text);

// ---- store operations ----

// The password login: one operation prunes the sessions and reads the methods
// "auth_first_method", "auth_second_method", "auth_third_method"; they are
// tried in that order, skipping empty ones and "oidc"; the first session a
// method gives is the result (a copy).
std::optional<Session> LoginUser(const std::string& username, const std::string& password,
                                 const std::string& remote_address);
// "local": `login_local_user` in one operation; "radius": `LoginRadiusUser`;
// any other name: no session and nothing logged.
std::optional<Session> TryAuthMethod(const std::string& method, const std::string& username,
                                     const std::string& password, const std::string& remote_address);
// The RADIUS method: the servers are read in one operation and asked in order
// outside any. A server's error writes the WARN record "RADIUS server ADDRESS
// error: ERROR" {"category", "event", "user", "host"} and the next is asked; a
// reject asks the next silently. The first accept creates, in one operation, a
// session without a stored user acting as System Owner whatever the server
// said, named by the user name as received, appends "client-authenticated" and
// writes the INFO record {"category", "event", "method": "radius",
// "radius_server": address, "user", "host"}. When none accepts (also with no
// server): the ERROR record {"category", "event", "method": "radius", "user",
// "host"} and no session.
std::optional<Session> LoginRadiusUser(const std::string& username, const std::string& password,
                                       const std::string& remote_address);
// The API key login: a session without a user, with the key's role and the
// names "api_" + key name; for the key a tenant's row names as its own, the
// session is bound to that tenant (`tenant_id`) and acts with `kRoleTenantKey`
// instead of the key's role, and the INFO record {"category", "event", "method":
// "api_key", "app": key name, "host"}; an unknown key writes the ERROR record
// {"category", "event", "method": "api_key", "host"}. No event, no pruning.
std::optional<Session> LoginUserByKey(const std::string& key_text, const std::string& remote_address);

// ---- the connection's binding ----

// Under the connection's lock held exclusively: resumes the session
// (`LoginSession`: prune, expiry, renewal) and binds it; none leaves the
// binding as it was.
std::optional<Session> AuthenticateSession(Client& client, const std::string& id);
// `LoginUser` with the connection's address (no lock held: it may wait on
// RADIUS servers); on success binds the new session under the connection's
// lock held exclusively.
std::optional<Session> AuthenticateUser(Client& client, const std::string& username, const std::string& password);

}  // namespace vo
