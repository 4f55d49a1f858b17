// The console's actions on system facts: "ping", "version", "apps",
// "images", "interfaces", "events", "start-dump", "stop-dump" and
// "api_get_available_resources" (the command-line mode that asks for free
// resources).
//
// Access is checked before the request is decoded: a missing permission (or
// session, for "version") is answered "rejected"; "ping" is open to every
// connection; "api_get_available_resources" is authorised by the local
// administration proof alone ("rejected" for a pair that is not valid, the
// error reply for a nonce that does not decode).
//
// Thread-safe: yes; the actions hold no lock of their own.
#pragma once

#include "core/error.h"
#include "server/request.h"

namespace vo {

// The product version file shown by "version".
inline constexpr const char* kProductVersionFile = "/etc/qornqz/version";
// The prefix the console puts before a capture's one-shot download path; the
// front web server removes it again.
inline constexpr const char* kDumpsPrefix = "/dumps";

void ActionPing(Request& request);
void ActionVersion(Request& request);
void ActionApps(Request& request);
void ActionImages(Request& request);
void ActionInterfaces(Request& request);
void ActionEvents(Request& request);
void ActionStartDump(Request& request);
void ActionStopDump(Request& request);
void ActionApiGetAvailableResources(Request& request);

// Registers the nine actions in the console action table (start-up).
void RegisterSystemInfoActions();

}  // namespace vo
