// The console's OpenID Connect login ("authenticate-oidc", the authorization-
// code flow: the browser brings the provider's code, the server exchanges it
// and reads the identity and role) and the actions "oidc-settings" and
// "oidc-endpoints". The session it creates and the accounts it links or
// creates are auth/oidc_login.h's.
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

#include "auth/oidc_claims.h"
#include "server/request.h"
#include "store/records.h"

namespace vo {

// Creates and binds the session and sends the reply: the login data with
// "is_auto_created", or "rejected" after the record "Failed to create session".
// Raises the user checks' failure of an auto-created Reseller.
void HandleCreateOidcSession(Request& request, Role role, const OidcUserInfo& info);

void ActionAuthenticateOidc(Request& request);
// No session needed: the three settings other than the client secret.
void ActionOidcSettings(Request& request);
// "endpoint_url" empty: the stored discovery URL, for anyone; otherwise the
// given one, with PermChangeSettings. The authorization and token endpoints.
void ActionOidcEndpoints(Request& request);

}  // namespace vo
