// Every console action of the system in the hub's console action table: the
// login and key actions of the auth layer and the console's own groups
// (tenants, resellers, DID routing, settings, confirmations, system facts).
//
// Thread-safe: no; called once, before any listener serves.
#pragma once

#include "tenants/actions.h"

namespace vo {

// Registers every console action; the tenant actions queue their work on
// `actions`. The sessions (InstallSessions) are the caller's to install.
void RegisterAllConsoleActions(Actions& actions);

}  // namespace vo
