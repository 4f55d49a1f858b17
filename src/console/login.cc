/*
 * Implements the console's login, logout, password-strength, authentication-settings,
 * password-reset, API-key and RADIUS-server actions. Session actions pass through PermittedUser or
 * Admit, while reset-password and the three key actions are admitted only by proof_of's
 * nonce-and-token check. Every successful login ends in LoginData, which reads the session's user
 * and the whitelist facts in one store transaction and derives the reply flags from the user's
 * role. Password logins are paced by the shared login throttle: each failure is recorded against
 * the remote address, and an address that owes a wait has its attempt deferred on the request
 * instead of run at once.
 */
#include "console/login.h"

#include "auth/admin_proof.h"
#include "auth/api_keys.h"
#include "auth/auth_settings.h"
#include "auth/decode.h"
#include "auth/login.h"
#include "auth/login_throttle.h"
#include "auth/permissions.h"
#include "console/access.h"
#include "console/oidc_login.h"
#include "core/text.h"
#include "core/util.h"
#include "server/request_members.h"
#include "server/sessions.h"
#include "store/api_keys.h"
#include "store/radius_servers.h"
#include "store/settings.h"
#include "store/settings_keys.h"
#include "store/users.h"
#include "store/whitelists.h"

namespace vo {
namespace {

// Length of the password generated by "reset-password".
constexpr int kResetPasswordLength = 16;

// Decodes the proof members; valid, or raises, as CheckAdministrationProof.
bool proof_of(const json& message) {
  std::string nonce = member_text(message, "nonce");
  std::string token = member_text(message, "token");
  return CheckAdministrationProof(nonce, token);
}

}  // namespace

ordered_json LoginData(const std::string& session_id, LoginReply kind) {
  // The reply's facts come from one store operation: the session's user, and
  // for those who may change settings whether the host whitelist is empty and
  // its notice not yet dismissed.
  User user;
  bool notify_whitelist = false;
  db->begin([&](Tx& tx) {
    user = session_user(tx, session_id);
    notify_whitelist = HasPermission(user.role, PermChangeSettings) && list_host_whitelist(tx).empty() &&
                       get_setting(tx, setting::kSystemWhitelistNotificationDismissed) != "yes";
  });
  // An ordered_json keeps insertion order, so the reply lists session_id first and then the flags
  // in the order written below.
  ordered_json data;
  data["session_id"] = session_id;
  data["can_customize_resource_limits"] = HasPermission(user.role, PermCustomizeResourceLimits);
  data["can_see_resellers"] = HasPermission(user.role, PermViewResellers);
  data["can_change_settings"] = HasPermission(user.role, PermChangeSettings);
  if (kind == LoginReply::kResume) data["can_change_username"] = HasPermission(user.role, PermChangeUsername);
  if (kind != LoginReply::kPassword) data["is_auto_created"] = user.is_auto_created;
  if (notify_whitelist) data["notify_whitelist_unconfigured"] = true;
  return data;
}

void ActionAuthenticate(Request& request) {
  json message = request.parse_message();
  std::string session_id = TrimSpace(member_text(message, "session_id"));
  // A non-empty session_id selects the resume path; the refusal, when no session matches, is
  // answered by Admit.
  if (!session_id.empty()) {
    Client& client = *request.client();
    std::optional<Session> s = AuthenticateSession(client, session_id);
    if (!Admit(request, s.has_value())) return;
    request.ReplyWithData(LoginData(s->id, LoginReply::kResume));
    return;
  }
  // A resume never looks at the user name and password.
  std::string username = TrimSpace(member_text(message, "username"));
  std::string password = member_text(message, "password");
  // Only the user name is trimmed; the password is checked for content after trimming but used as
  // sent, so surrounding spaces stay part of it while an all-space password is refused.
  if (username.empty()) throw NewError("Username empty");
  if (TrimSpace(password).empty()) throw NewError("Password empty");
  // The lambda copies the user name and password and works on the Request it is handed, so it can
  // run later from Defer, after this function has returned.
  auto attempt = [username, password](Request& turn) {
    std::optional<Session> s = AuthenticateUser(*turn.client(), username, password);
    // The failure is recorded before the reply, so the next attempt from this address already sees
    // it in the throttle.
    if (!s) login_throttle().Failed(turn.RemoteAddress());
    if (!Admit(turn, s.has_value())) return;
    turn.ReplyWithData(LoginData(s->id, LoginReply::kPassword));
  };
  // An address that failed too often waits its turn on the connection's timer.
  if (auto wait = login_throttle().Turn(request.RemoteAddress()); wait.count() > 0) {
    request.Defer(wait, attempt);
    return;
  }
  // No wait is owed: the attempt runs at once on this thread.
  attempt(request);
}

void ActionLogout(Request& request) {
  // Only an authenticated connection can log out; any other is answered by Admit's refusal.
  if (!Admit(request, request.Authenticated())) return;
  request.Logout();
  request.ReplyWithSuccess();
}

void ActionCheckStrength(Request& request) {
  if (!PermittedUser(request, PermCheckStrength)) return;
  std::string text = member_text(request.parse_message(), "string");
  request.ReplyWithData(json(Util::CheckStrength(text)));
}

// No permission or session is asked for: anyone, including a console not yet logged in, can read
// these settings.
void ActionAuthSettings(Request& request) {
  json data = json::object();
  for (const auto& [name, value] : GetAuthSettings()) data[name] = value;
  request.ReplyWithData(data);
}

// All three groups are decoded before any write, so a malformed member raises with nothing stored;
// the three writes that follow are separate calls.
void ActionUpdateAuth(Request& request) {
  if (!PermittedUser(request, PermChangeSettings)) return;
  json message = request.parse_message();
  json auth = member_object(message, "auth_settings");
  AuthSettings methods{member_text(auth, "first_method"), member_text(auth, "second_method"),
                       member_text(auth, "third_method")};
  std::vector<RadiusServer> servers = DecodeRadiusServers(member_array(message, "servers"));
  json oidc = member_object(message, "oidc_settings");
  OidcSettings client{member_text(oidc, "config_endpoint"), member_text(oidc, "client_id"),
                      member_text(oidc, "client_secret"), member_text(oidc, "redirect_url")};
  SetAuthSettings(methods);
  SetRadiusServers(std::move(servers));
  SetOidcSettings(client);
  request.ReplyWithSuccess();
}

void ActionResetPassword(Request& request) {
  json message = request.parse_message();
  std::string username = TrimSpace(member_text(message, "username"));
  // The proof is checked before the user lookup, so without it no reply shows whether the user
  // name exists.
  if (!Admit(request, proof_of(message))) return;
  std::optional<User> user = UserWithUsername(username);
  if (!user) throw NewError("User does not exist");
  // The new password goes back only through ReplyWithSecretData.
  std::string password = Util::GeneratePassword(kResetPasswordLength);
  ChangePassword(user->id, password);
  request.ReplyWithSecretData(ordered_json(password));
}

void ActionApiKeysList(Request& request) {
  // Each entry carries the key text itself, next to its name and role.
  if (!Admit(request, proof_of(request.parse_message()))) return;
  ordered_json list;  // null when there is no key
  for (const ApiKey& key : ListApiKeys()) {
    list.push_back(ordered_json{{"Name", key.name}, {"Key", key.key}, {"Role", key.role}});
  }
  request.ReplyWithData(list);
}

void ActionApiKeyAdd(Request& request) {
  json message = request.parse_message();
  std::string name = TrimSpace(member_text(message, "name"));
  std::string key = TrimSpace(member_text(message, "key"));
  // All members are read before the proof is checked.
  Role role = member_integer(message, "role");
  if (!Admit(request, proof_of(message))) return;
  ApiKeyAdd(name, key, role);
  request.ReplyWithSuccess();
}

void ActionApiKeyDel(Request& request) {
  json message = request.parse_message();
  std::string name = member_text(message, "name");
  if (!Admit(request, proof_of(message))) return;
  ApiKeyDel(name);
  request.ReplyWithSuccess();
}

void ActionRadiusServers(Request& request) {
  if (!PermittedUser(request, PermChangeSettings)) return;
  ordered_json list = ordered_json::array();
  for (const RadiusServer& server : RadiusServers()) {
    ordered_json vsas = ordered_json::object();
    for (const auto& [key, value] : server.vsas) vsas[key] = value;
    // The secret never leaves the server; a list sent back keeps the stored one.
    list.push_back(ordered_json{{"name", server.name},
                                {"address", server.address},
                                {"shared_secret", ""},
                                {"authentication", server.authentication},
                                {"vsas", vsas}});
  }
  request.ReplyWithData(list);
}

void ActionUpdateRadiusServers(Request& request) {
  if (!PermittedUser(request, PermChangeSettings)) return;
  // The decoded list replaces the whole stored list.
  SetRadiusServers(DecodeRadiusServers(member_array(request.parse_message(), "servers")));
  request.ReplyWithSuccess();
}

// The last three names are the OpenID Connect actions implemented in console/oidc_login.
void RegisterLoginActions() {
  RegisterConsoleAction("authenticate", ActionAuthenticate);
  RegisterConsoleAction("logout", ActionLogout);
  RegisterConsoleAction("check-strength", ActionCheckStrength);
  RegisterConsoleAction("auth-settings", ActionAuthSettings);
  RegisterConsoleAction("update-auth", ActionUpdateAuth);
  RegisterConsoleAction("reset-password", ActionResetPassword);
  RegisterConsoleAction("api_keys_list", ActionApiKeysList);
  RegisterConsoleAction("api_key_add", ActionApiKeyAdd);
  RegisterConsoleAction("api_key_del", ActionApiKeyDel);
  RegisterConsoleAction("radius-servers", ActionRadiusServers);
  RegisterConsoleAction("update-radius-servers", ActionUpdateRadiusServers);
  RegisterConsoleAction("authenticate-oidc", ActionAuthenticateOidc);
  RegisterConsoleAction("oidc-settings", ActionOidcSettings);
  RegisterConsoleAction("oidc-endpoints", ActionOidcEndpoints);
}

}  // namespace vo
