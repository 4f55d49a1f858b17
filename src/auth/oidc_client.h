// The OpenID Connect provider client: the discovery document, the form posts
// to the token, userinfo and end-session endpoints, and the provider's
// signing keys. Requests go through the process-wide `oidc_provider`, each
// with the time limit kOidcRequestLimit, and hold no lock: callers must not
// run them inside a store operation.
//
// No error text or log line holds a form's values (the client secret, the
// code, the tokens).
//
// Thread-safe: yes (no state of its own).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "auth/jwt.h"
#include "core/error.h"

namespace vo {

// How long one request to the provider may take.
inline constexpr std::chrono::milliseconds kOidcRequestLimit{10000};

// The members of the discovery document the login reads.
struct OidcConfig {
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string userinfo_endpoint;
  std::string end_session_endpoint;
  // For checking the tokens: who signs them and where the keys are.
  std::string issuer;
  std::string jwks_uri;
};

// GET of the discovery document, decoded whatever the reply's status. A
// transport failure and a body that is not a JSON object of texts write the
// debug lines "Error fetching OIDC endpoints: %v" / "Error decoding OIDC
// config: %v" (whatever the debug flag) and are the error; an empty token,
// userinfo or end-session endpoint is the error "OIDC endpoints are missing".
std::pair<OidcConfig, Error> FetchOidcEndpoints(const std::string& url);

// The form body of `parameters`: application/x-www-form-urlencoded, names in
// ascending order.
std::string FormEncode(const std::map<std::string, std::string>& parameters);

// POST of the form to `url`; the reply decoded as a JSON object (null gives
// the empty object) whatever its status. A transport or decoding failure is
// the error.
std::pair<Claims, Error> CallOidcEndpoint(const std::string& url, const std::map<std::string, std::string>& parameters);

// The provider's signing keys from the discovery document's "jwks_uri".
std::pair<JwkSet, Error> FetchOidcKeys(const OidcConfig& config);

}  // namespace vo
