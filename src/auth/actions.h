// The console's login and key actions: "authenticate", "logout",
// "check-strength", "auth-settings", "update-auth", "reset-password",
// "api_keys_list", "api_key_add" and "api_key_del", and the RADIUS server list's
// "radius-servers" and "update-radius-servers".
//
// The last four are what the command-line client modes send to the running
// server; they are authorised by the local administration proof ("nonce" and
// "token" made under the per-installation administration key), not by a
// session. Each nonce is accepted once for the life of the process: a pair
// seen before is refused like an invalid one.
//
// Thread-safe: yes. The table is filled at start-up.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "server/request.h"
#include "store/records.h"

namespace vo {

// Checks an administration proof (both trimmed here) and, when it is valid,
// remembers its nonce so that it is never accepted again. (valid, error): not
// valid without error for a wrong length, a wrong token or a nonce already
// accepted; the decoder's error for a 64-character nonce that is not
// hexadecimal (and while no administration key is loaded).
std::pair<bool, Error> CheckAdministrationProof(std::string_view nonce, std::string_view token);

// Forgets every accepted nonce (tests only).
void ForgetAcceptedNonces();

// Which login a reply answers: a password login, a resumed session, or an
// OpenID Connect login.
enum class LoginReply { kPassword, kResume, kOidc };

// The login data of a connection just bound to `session_id`, built from the
// connection's current user. A resume adds "can_change_username" and
// "is_auto_created", an OpenID Connect login "is_auto_created" alone;
// "notify_whitelist_unconfigured" is present only when true.
nlohmann::ordered_json LoginData(const Client& client, const std::string& session_id, LoginReply kind);

Error ActionAuthenticate(Request& request);
Error ActionLogout(Request& request);
Error ActionCheckStrength(Request& request);
Error ActionAuthSettings(Request& request);
Error ActionUpdateAuth(Request& request);
Error ActionResetPassword(Request& request);
Error ActionApiKeysList(Request& request);
Error ActionApiKeyAdd(Request& request);
Error ActionApiKeyDel(Request& request);
// Permission 28: the stored servers in order, each "shared_secret" empty.
Error ActionRadiusServers(Request& request);
// Permission 28 (tested before decoding): replaces the list with "servers";
// a validation message is the error reply.
Error ActionUpdateRadiusServers(Request& request);

// Registers the eleven actions above and the OpenID Connect ones
// ("authenticate-oidc", "oidc-settings", "oidc-endpoints", auth/oidc_login.h)
// in the console action table (start-up).
void RegisterAuthActions();

}  // namespace vo
