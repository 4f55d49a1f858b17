// Every console action of the system in the hub's console action table, in
// the console's groups: logins and keys, tenants, resellers, DID routing,
// settings, confirmations, system facts.
//
// Thread-safe: no; called once, before any listener serves.
#pragma once

#include "tenants/actions.h"

namespace vo {

// Registers every console action; the tenant actions queue their work on
// `actions`. The sessions (InstallSessions) are the caller's to install.
void RegisterAllConsoleActions(Actions& actions);

}  // namespace vo
