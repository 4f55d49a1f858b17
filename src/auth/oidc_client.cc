/*
 * Talks to the OpenID Connect provider through oidc_provider's Get and Post, each bounded by
 * kOidcRequestLimit. Reply bodies are turned into JSON objects by object_of, and AsError turns
 * anything it throws into an Error value. FetchOidcEndpoints yields the OidcConfig whose endpoints
 * CallOidcEndpoint posts forms to and whose jwks_uri FetchOidcKeys reads, so discovery comes
 * first.
 */
#include "auth/oidc_client.h"

#include "core/json_depth.h"
#include "core/log.h"
#include "host/oidc_provider.h"
#include "server/request_members.h"

namespace vo {

using json = nlohmann::json;

namespace {

constexpr const char* kFormContentType = "application/x-www-form-urlencoded";

// The text as a JSON object (null: the empty object); raises the parser's
// error, and the depth error for a reply nested too deep to copy or print.
json object_of(const std::string& body) {
  // Throws on malformed JSON or excessive depth. The callers catch this through AsError.
  json value = ParseJsonWithinDepth(body);
  // A body of "null" becomes the empty object, so member reads find nothing instead of failing.
  if (value.is_null()) return json::object();
  if (!value.is_object()) throw NewError("json: cannot unmarshal %s into an object", value.type_name());
  return value;
}

void query_escape(std::string& out, const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  for (unsigned char c : text) {
    // Unreserved characters pass through, a space becomes "+", and every other byte becomes "%XX"
    // in uppercase hex: "a b&c" gives "a+b%26c".
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

}  // namespace

std::pair<OidcConfig, Error> FetchOidcEndpoints(const std::string& url) {
  auto [body, error] = oidc_provider->Get(url, kOidcRequestLimit);
  if (error) {
    log::DebugAlways("Error fetching OIDC endpoints: %v", *error);
    return {OidcConfig(), error};
  }
  OidcConfig config;
  // The lambdas name the reply through an init-capture: clang 14 cannot
  // capture a structured binding.
  if (Error e = AsError([&, &text = body] {
        json doc = object_of(text);
        config.authorization_endpoint = member_text(doc, "authorization_endpoint");
        config.token_endpoint = member_text(doc, "token_endpoint");
        config.userinfo_endpoint = member_text(doc, "userinfo_endpoint");
        config.end_session_endpoint = member_text(doc, "end_session_endpoint");
        config.issuer = member_text(doc, "issuer");
        config.jwks_uri = member_text(doc, "jwks_uri");
      })) {
    log::DebugAlways("Error decoding OIDC config: %v", *e);
    return {OidcConfig(), e};
  }
  // The authorization endpoint, issuer and jwks_uri may still be empty here. FetchOidcKeys refuses
  // an empty jwks_uri later.
  if (config.token_endpoint.empty() || config.userinfo_endpoint.empty() || config.end_session_endpoint.empty())
    return {OidcConfig(), NewError("OIDC endpoints are missing")};
  return {config, std::nullopt};
}

std::string FormEncode(const std::map<std::string, std::string>& parameters) {
  std::string out;
  // std::map iterates in ascending key order, so "code" comes before "grant_type".
  for (const auto& [name, value] : parameters) {
    if (!out.empty()) out.push_back('&');
    query_escape(out, name);
    out.push_back('=');
    query_escape(out, value);
  }
  return out;
}

std::pair<Claims, Error> CallOidcEndpoint(const std::string& url,
                                          const std::map<std::string, std::string>& parameters) {
  auto [body, error] = oidc_provider->Post(url, kFormContentType, FormEncode(parameters), kOidcRequestLimit);
  // The transport error is passed on without adding the form, so the secret and code stay out of
  // it.
  if (error) return {Claims(), error};
  Claims claims;
  if (Error e = AsError([&, &text = body] { claims = object_of(text); })) return {Claims(), e};
  return {std::move(claims), std::nullopt};
}

std::pair<JwkSet, Error> FetchOidcKeys(const OidcConfig& config) {
  if (config.jwks_uri.empty()) return {JwkSet(), NewError("the provider publishes no keys (no jwks_uri)")};
  auto [body, error] = oidc_provider->Get(config.jwks_uri, kOidcRequestLimit);
  if (error) return {JwkSet(), error};
  return JwkSet::Parse(body);
}

}  // namespace vo
