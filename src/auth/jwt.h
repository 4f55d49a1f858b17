// JSON Web Tokens of the OpenID Connect login: reading a token's claims, and
// checking a token against the provider's published keys (its JSON Web Key
// Set), issuer, audience and expiry.
//
// Signatures: RS256, RS384, RS512, PS256, PS384, PS512 (RSA keys), ES256,
// ES384, ES512 (EC keys on P-256, P-384, P-521) and EdDSA (Ed25519 keys).
// "none", the HMAC algorithms and anything else are refused. Keys of other
// types, curves or uses in a key set are skipped.
//
// Thread-safe: pure functions and values that are not changed once made.
// Nothing here logs; no error text holds a token.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace vo {

// A token's or a reply's members: a JSON object (empty for a JSON null).
using Claims = nlohmann::json;

// base64url without padding (RFC 4648 section 5): a "=", a byte outside the
// alphabet or a length of 4n+1 is an error ("illegal base64 data at input
// byte N").
std::pair<std::string, Error> Base64UrlDecode(std::string_view text);
std::string Base64UrlEncode(std::string_view bytes);

// The claims of token T named N (for messages): T split at every "."; fewer
// than two parts is "Failed to decode N"; the header and the payload decode
// as base64url ("Failed to decode N header: E", "... payload: E") and parse as
// JSON objects ("Failed to parse N header: E", "... payload: E"). The
// signature is not looked at here.
std::pair<Claims, Error> DecodeJwtToken(const std::string& name, const std::string& token);

// One provider's published signing keys.
class JwkSet {
 public:
  // The keys of a JSON Web Key Set document ({"keys": [...]}). Keys that
  // cannot be used for a supported signature are skipped; a document that is
  // not such an object is the error.
  static std::pair<JwkSet, Error> Parse(const std::string& document);

  // Whether the signature of `token` ("header.payload.signature") verifies
  // under one of the keys fit for the header's "alg" (and its "kid" when it
  // names one). The error says why not.
  Error VerifySignature(const std::string& name, const std::string& token) const;

  size_t size() const { return keys_.size(); }

  struct Key;

 private:
  std::vector<std::shared_ptr<const Key>> keys_;
};

// What a token must also show besides its signature.
struct JwtExpectations {
  std::string issuer;                         // "iss" equals it exactly
  std::optional<std::string> audience;        // "aud" (a text or a list) holds it, when given
  std::chrono::system_clock::time_point now;  // "exp" (seconds) is later than now
};

// The whole check of token `name` whose claims were decoded already: the
// signature under `keys`, then issuer, audience and expiry. The first failure
// is the error.
Error VerifyJwt(const std::string& name, const std::string& token, const Claims& claims, const JwkSet& keys,
                const JwtExpectations& expected);

}  // namespace vo
