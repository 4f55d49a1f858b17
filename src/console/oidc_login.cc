/*
 * Implements the OpenID Connect authorization-code login and its two helper actions.
 * ActionAuthenticateOidc reads the stored settings, fetches the discovery document and exchanges
 * the code at the token endpoint, then decodes and verifies the ID and access tokens through one
 * TokenChecker, so the provider's key set is fetched at most once per login. When the tokens leave
 * the identity incomplete, the userinfo endpoint fills it in; then the ID token is required, the
 * end-session endpoint is called, the role is gated, the access token is authorised when the
 * kKcloakAuthz setting is "yes", and HandleCreateOidcSession binds the session. Each failure goes
 * through refuse, which logs the record and answers "rejected".
 */
#include "console/oidc_login.h"

#include "auth/auth_settings.h"
#include "auth/oidc_client.h"
#include "auth/oidc_login.h"
#include "auth/permissions.h"
#include "console/access.h"
#include "console/login.h"
#include "core/log.h"
#include "core/util.h"
#include "server/request_members.h"
#include "server/sessions.h"
#include "store/settings.h"
#include "store/settings_keys.h"

namespace vo {
namespace {

// The longest debug line of a token's claims or a userinfo reply.
constexpr size_t kClaimsDebugLimit = 8192;

// Writes the failure record, then the gate answers "rejected".
void refuse(Request& request, std::string_view message, ordered_json extra = ordered_json::object()) {
  log::Error(OidcRecord(std::move(extra)), message);
  (void)Admit(request, false);
}

// The wrapped error's message becomes the record's "error" member.
void refuse_with_error(Request& request, std::string_view message, const WrappedError& error) {
  return refuse(request, message, ordered_json{{"error", error.message()}});
}

// A setting that is not stored reads as "".
std::string setting_of(const std::map<std::string, std::string>& settings, const char* name) {
  auto it = settings.find(name);
  return it == settings.end() ? "" : it->second;
}

// Compact dump; invalid UTF-8 is replaced instead of raising, and the text is cut at
// kClaimsDebugLimit.
std::string debug_text(const Claims& claims) {
  return log::Bounded(claims.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), kClaimsDebugLimit);
}

// A member that is missing or not a string counts as absent; the pointer points into `reply` and
// lives only as long as it does.
const std::string* token_text(const Claims& reply, const char* name) {
  auto it = reply.find(name);
  return it != reply.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The checks of one login's tokens, with the provider's keys fetched once.
class TokenChecker {
 public:
  // The configuration is held by reference, so it must outlive the checker; in
  // ActionAuthenticateOidc it is a local declared before it.
  TokenChecker(const OidcConfig& config, std::string client_id) : config_(config), client_id_(std::move(client_id)) {}

  // Whether the decoded token passes its checks; the ID token must also be
  // meant for this client.
  Error Verify(const char* name, const std::string& token, const Claims& claims, bool for_this_client) {
    // The keys are fetched on the first Verify and kept for the later tokens of the same login; a
    // failed fetch stores nothing, so the next Verify tries again.
    if (!keys_) {
      auto [keys, keys_error] = FetchOidcKeys(config_);
      if (keys_error) return NewError("the provider's keys: %v", *keys_error);
      keys_ = std::move(keys);
    }
    // The issuer comes from the discovery document and the time from session_now(); an audience is
    // expected only for the ID token.
    JwtExpectations expected{config_.issuer, std::nullopt, session_now()};
    if (for_this_client) expected.audience = client_id_;
    return VerifyJwt(name, token, claims, *keys_, expected);
  }

  // The token's claims once it decoded and passed its checks.
  std::pair<Claims, Error> Check(const char* name, const std::string& token, bool for_this_client) {
    // Verification runs only when decoding succeeded; any error returns empty claims.
    auto [claims, error] = DecodeJwtToken(name, token);
    if (!error) error = Verify(name, token, claims, for_this_client);
    if (error) return {Claims(), error};
    return {std::move(claims), std::nullopt};
  }

 private:
  const OidcConfig& config_;
  std::string client_id_;
  std::optional<JwkSet> keys_;
};

}  // namespace

void HandleCreateOidcSession(Request& request, Role role, const OidcUserInfo& info) {
  Client& client = *request.client();
  std::optional<Session> s = CreateOidcSession(client, role, info);
  if (!s) {
    // The record names the user the provider reported.
    refuse(request, "Failed to create session", {{"user", info.username}});
    return;
  }
  request.ReplyWithData(LoginData(s->id, LoginReply::kOidc));
}

void ActionAuthenticateOidc(Request& request) {
  std::map<std::string, std::string> settings = GetOidcSettings();
  std::string code = member_text(request.parse_message(), "code");
  std::string client_id = setting_of(settings, setting::kOidcClientId);

  auto [config, discovery_error] = FetchOidcEndpoints(setting_of(settings, setting::kOidcConfigEndpoint));
  if (discovery_error) return refuse_with_error(request, "Failed to fetch OIDC endpoints", *discovery_error);

  auto [tokens, token_error] =
      CallOidcEndpoint(config.token_endpoint, {{"grant_type", "authorization_code"},
                                               {"client_id", client_id},
                                               {"client_secret", setting_of(settings, setting::kOidcClientSecret)},
                                               {"code", code},
                                               {"redirect_uri", setting_of(settings, setting::kOidcRedirectUrl)}});
  if (token_error) return refuse_with_error(request, "Failed to fetch main token", *token_error);

  TokenChecker checker(config, client_id);
  OidcIdentity identity;
  // The ID token is read first, and the loop stops once the identity is complete, so the access
  // token is left unread when the ID token suffices; a missing token is skipped, but one that
  // fails its checks ends the login.
  for (const char* name : {"id_token", "access_token"}) {
    if (identity.Complete()) break;
    const std::string* token = token_text(tokens, name);
    if (!token) continue;
    auto [claims, error] = checker.Check(name, *token, std::string_view(name) == "id_token");
    if (error) return refuse_with_error(request, Format("Failed to decode %s token", name), *error);
    log::Debug("Processing %s token: %v", name, [&c = claims] { return debug_text(c); });
    identity.ReadToken(claims);
  }

  const std::string* access_token = token_text(tokens, "access_token");
  // The userinfo endpoint is called only when the tokens left the identity incomplete, and it
  // needs the access token to be called.
  if (!identity.Complete()) {
    if (!access_token)
      return refuse_with_error(request, "Failed to fetch user info",
                               NewError("unable to get User Info because access_token is missing"));
    auto [userinfo, userinfo_error] = CallOidcEndpoint(config.userinfo_endpoint, {{"access_token", *access_token}});
    if (userinfo_error) return refuse_with_error(request, "Failed to fetch user info", *userinfo_error);
    log::Debug("Processing userinfo: %v", [&u = userinfo] { return debug_text(u); });
    identity.ReadUserInfo(userinfo);
  }
  OidcUserInfo info = identity.info();
  log::Debug(
      "oidcUserInfo: {%s %s %s}", [&] { return log::Bounded(info.username); },
      [&] { return log::Bounded(info.display_name); }, [&] { return log::Bounded(info.email); });

  // The ID token is required even when the identity came from it or from userinfo, since the
  // end-session call below sends it.
  const std::string* id_token = token_text(tokens, "id_token");
  if (!id_token)
    return refuse_with_error(request, "Failed to fetch id token", NewError("id_token is missing in token info"));
  // Ending the provider's session is a courtesy: whatever comes back is ignored.
  (void)CallOidcEndpoint(config.end_session_endpoint, {{"id_token_hint", *id_token}, {"client_id", client_id}});

  // The failure record is written after Admit has answered the refusal.
  if (!Admit(request, identity.role().has_value())) {
    log::Error(OidcRecord({{"user", info.username}}), "Not supported user group received from IdP");
    return;
  }

  // The access token is decoded and verified again here, because the loop above may have stopped
  // before reading it; verification reuses the keys already fetched and expects no audience.
  if (GetSetting(setting::kKcloakAuthz) == "yes") {
    if (!access_token)
      return refuse_with_error(request, "Failed to fetch access token",
                               NewError("access_token is missing in token info"));
    auto [claims, error] = DecodeJwtToken("access_token", *access_token);
    if (error) return refuse_with_error(request, "Failed to decode access token", *error);
    if (claims.empty()) return refuse(request, "Empty access token payload");
    if (Error e = checker.Verify("access_token", *access_token, claims, false))
      return refuse_with_error(request, "Failed to decode access token", *e);
    if (!AuthorizeAccessToken(claims, client_id))
      return refuse(request, "Failed to authorize access token", {{"accessTokenPayload", claims}});
  }

  // The role is present here, since Admit refused the login otherwise.
  HandleCreateOidcSession(request, *identity.role(), info);
}

void ActionOidcSettings(Request& request) {
  std::map<std::string, std::string> settings = GetOidcSettings();
  ordered_json data = ordered_json::object();
  // Only these three settings are returned, each only when stored; the client secret never is.
  for (const char* name : {setting::kOidcConfigEndpoint, setting::kOidcClientId, setting::kOidcRedirectUrl}) {
    if (auto it = settings.find(name); it != settings.end()) data[name] = it->second;
  }
  request.ReplyWithData(data);
}

void ActionOidcEndpoints(Request& request) {
  std::string url = member_text(request.parse_message(), "endpoint_url");
  // A permission is asked for only when the caller names a URL: anyone can fetch the stored
  // discovery URL, but another URL needs PermChangeSettings.
  if (!url.empty() && !PermittedUser(request, PermChangeSettings)) return;
  if (url.empty()) url = GetSetting(setting::kOidcConfigEndpoint);
  auto [config, error] = FetchOidcEndpoints(url);
  if (error) {
    log::Error(ordered_json{{"category", "SECURITY"}, {"event", "oidc"}, {"error", error->message()}},
               "Failed to fetch OIDC endpoints");
    // The record carries the fetch error; the console gets only a generic message.
    throw NewError("Error accessing authentication server");
  }
  request.ReplyWithData(ordered_json{{"authorization_endpoint", config.authorization_endpoint},
                                     {"token_endpoint", config.token_endpoint}});
}

}  // namespace vo
