// The console's actions on user accounts: a System Owner creates, reads,
// lists, changes and removes resellers (users of role 2); every user with a
// stored account reads and changes its own profile. "create-reseller",
// "reseller", "resellers", "update-reseller", "remove-reseller", "profile",
// "update-profile".
//
// Each action checks access before it decodes its request: a missing
// permission (or, for "reseller", a missing session) is answered "rejected".
// Names and contact fields are trimmed; a password counts as given when it is
// not blank, must then score at least 55 (`Util::CheckStrength`) and is
// scored and stored exactly as sent.
//
// The creation and removal of a reseller are recorded after the success
// reply, in this order: the INFO record {"category": "CONFIGURATION",
// "event": "reseller-created" / "reseller-removed", "user", "host",
// "reseller": {"uuid", "name"}}, the event log row of the same name with the
// data {"name", "uuid"}, and the push of that event and data to every System
// Owner. When the event row cannot be stored the request has already been
// answered: the failure is written to the debug log (whatever the debug flag)
// and the push is not sent. Updates leave no record.
//
// Thread-safe: yes; the actions hold no lock of their own and call the store
// and the pushes with none held.
#pragma once

#include "core/error.h"
#include "server/request.h"

namespace vo {

// The lowest password strength score accepted for an account.
inline constexpr int kMinPasswordStrength = 55;

void ActionCreateReseller(Request& request);
void ActionReseller(Request& request);
void ActionResellers(Request& request);
void ActionUpdateReseller(Request& request);
void ActionRemoveReseller(Request& request);
void ActionProfile(Request& request);
void ActionUpdateProfile(Request& request);

// Registers the seven actions in the console action table (start-up).
void RegisterResellerActions();

}  // namespace vo
