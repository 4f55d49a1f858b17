// The console's settings page, except the confirm-or-revert change itself:
// "settings", "set", "host-whitelist", "whitelist-services",
// "update-whitelist-services", "resource-plans" and "update-resource-plans".
//
// "settings" answers from an allow-list: the known setting keys except
// "version" and "oidc_client_secret", so no secret (the client secret, and any
// key added later) ever reaches a console.
//
// Access is checked before the request is decoded: a missing permission (or
// session) is answered "rejected".
//
// Thread-safe: yes; the actions hold no lock of their own.
#pragma once

#include "core/error.h"
#include "server/request.h"

namespace vo {

void ActionSettings(Request& request);
void ActionSet(Request& request);
void ActionHostWhitelist(Request& request);
void ActionWhitelistServices(Request& request);
void ActionUpdateWhitelistServices(Request& request);
void ActionResourcePlans(Request& request);
void ActionUpdateResourcePlans(Request& request);

// Registers the seven actions in the console action table (start-up).
void RegisterSettingsActions();

}  // namespace vo
