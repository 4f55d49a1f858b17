// The console's login and key actions: "authenticate", "logout",
// "check-strength", "auth-settings", "update-auth", "reset-password",
// "api_keys_list", "api_key_add" and "api_key_del", and the RADIUS server list's
// "radius-servers" and "update-radius-servers".
//
// "reset-password" and the three key actions are what the command-line client
// modes send to the running server; they are authorised by the local
// administration proof (auth/admin_proof.h), not by a session.
//
// Thread-safe: yes. The table is filled at start-up.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "server/request.h"
#include "store/records.h"

namespace vo {

// Which login a reply answers: a password login, a resumed session, or an
// OpenID Connect login.
enum class LoginReply { kPassword, kResume, kOidc };

// The login data of a connection just bound to `session_id`, built from that
// session's user. A resume adds "can_change_username" and
// "is_auto_created", an OpenID Connect login "is_auto_created" alone;
// "notify_whitelist_unconfigured" is present only when true.
nlohmann::ordered_json LoginData(const std::string& session_id, LoginReply kind);

void ActionAuthenticate(Request& request);
void ActionLogout(Request& request);
void ActionCheckStrength(Request& request);
void ActionAuthSettings(Request& request);
void ActionUpdateAuth(Request& request);
void ActionResetPassword(Request& request);
void ActionApiKeysList(Request& request);
void ActionApiKeyAdd(Request& request);
void ActionApiKeyDel(Request& request);
// PermChangeSettings: the stored servers in order, each
// "shared_secret" empty.
void ActionRadiusServers(Request& request);
// PermChangeSettings (tested before decoding): replaces the list
// with "servers"; a validation message is the error reply.
void ActionUpdateRadiusServers(Request& request);

// Registers the eleven actions above and the OpenID Connect ones
// ("authenticate-oidc", "oidc-settings", "oidc-endpoints", console/oidc_login.h)
// in the console action table (start-up).
void RegisterLoginActions();

}  // namespace vo
