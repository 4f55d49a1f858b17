// The console's OpenID Connect login ("authenticate-oidc", the authorization-
// code flow: the browser brings the provider's code, the server exchanges it
// and reads the identity and role), the accounts it links or creates, and the
// actions "oidc-settings" and "oidc-endpoints".
//
// Every token is checked before its claims are used: the ID token's signature
// under the keys the discovery document's "jwks_uri" publishes, its issuer
// (the document's "issuer"), audience (the client id) and expiry; an access
// token whose claims are read, for the identity or for "kcloak_authz", is
// checked the same way except for its audience. A token that fails is refused
// like one that cannot be decoded, so an opaque access token that would have
// to be read ends the login.
//
// Records: every failure is an ERROR record {"category": "SECURITY", "event":
// "login", "method": "oidc", ...} whose message names the failure. No token,
// token reply, code or client secret is ever logged or sent to a console.
//
// Thread-safe: yes. The provider's requests run on the request's own thread
// between store operations, holding no lock, each within kOidcRequestLimit;
// only the session's creation holds the connection's lock (exclusively) and
// then the store's.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "auth/oidc_claims.h"
#include "core/error.h"
#include "server/client.h"
#include "server/request.h"
#include "store/db.h"
#include "store/records.h"

namespace vo {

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
// Creates and binds the session and sends the reply: the login data with
// "is_auto_created", or "rejected" after the record "Failed to create session".
// Raises the user checks' failure of an auto-created Reseller.
void HandleCreateOidcSession(Request& request, Role role, const OidcUserInfo& info);

// ---- console actions ----

Error ActionAuthenticateOidc(Request& request);
// No session needed: the three settings other than the client secret.
Error ActionOidcSettings(Request& request);
// "endpoint_url" empty: the stored discovery URL, for anyone; otherwise the
// given one, with permission 28. The authorization and token endpoints.
Error ActionOidcEndpoints(Request& request);

}  // namespace vo
