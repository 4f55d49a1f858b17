// The session of an OpenID Connect login (the console's "authenticate-oidc",
// console/oidc_login.h), the accounts it links or creates, and the stored
// provider settings.
//
// Records: {"category": "SECURITY", "event": "login", "method": "oidc", ...}
// (`OidcRecord`), INFO for a login, ERROR for a failure.
//
// Thread-safe: yes. Only the session's creation holds the connection's lock
// (exclusively) and then the store's.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/oidc_claims.h"
#include "core/error.h"
#include "server/client.h"
#include "store/db.h"
#include "store/records.h"

namespace vo {

// The login record {"category": "SECURITY", "event": "login", "method":
// "oidc"} followed by the members of `extra`.
nlohmann::ordered_json OidcRecord(nlohmann::ordered_json extra = nlohmann::ordered_json::object());

// ---- inside a store operation ----

// The session of a provider login with role R: linked to the stored user of
// that exact user name when its role is R; not linked for a System Owner
// without such a user (also when the name is stored with another role);
// none for a Reseller whose name is stored with another role. An unknown
// Reseller is stored first as an auto-created Reseller (names and e-mail
// trimmed, company "N/A", a random password never shown), with the INFO record
// and the event "reseller-created" by "admin"; its user checks raise. Then the
// sessions are pruned, the session (role R, names as received) is put, the
// event "client-authenticated" appended and the INFO record {"category":
// "SECURITY", "event": "login", "method": "oidc", "user", "host"} written.
std::optional<Session> create_oidc_session(Tx& tx, Role role, const OidcUserInfo& info,
                                           const std::string& remote_address);

// ---- store operations ----

// The stored rows of the four "oidc_" settings (a setting without a row is
// absent), the client secret included: never send it anywhere.
std::map<std::string, std::string> GetOidcSettings();
// One operation around `create_oidc_session`; a copy of the session.
std::optional<Session> CreateOidcSession(Role role, const OidcUserInfo& info, const std::string& remote_address);

// ---- the connection ----

// Under the connection's lock held exclusively: `CreateOidcSession` with the
// connection's address, and on success the binding; a failure (none, or what
// it raised) leaves the binding as it was.
std::optional<Session> CreateOidcSession(Client& client, Role role, const OidcUserInfo& info);

}  // namespace vo
