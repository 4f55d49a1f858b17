// Every console action of the system in the hub's console action table, in
// the console's groups: logins and keys, tenants, resellers, DID routing,
// settings, confirmations, system facts.
//
// Thread-safe: no; called once, before any listener serves.
#pragma once

#include "tenants/tenant_operations.h"

namespace vo {

// Registers every console action; the tenant actions queue their work on
// `operations`. The sessions (InstallSessions) are the caller's to install.
void RegisterAllConsoleActions(TenantOperations& operations);

}  // namespace vo
