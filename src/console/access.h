// Who is asking, for the console actions: the one gate that refuses a request,
// the connection's current user by permission, and the reads that ask only
// for a session. The ownership rule for tenants is the tenant operations'
// (tenants/tenant_operations.h).
//
// Thread-safe: yes (the user is resolved through the store's operations).
#pragma once

#include <optional>

#include "auth/permissions.h"
#include "server/request.h"
#include "store/records.h"
#include "tenants/tenant_operations.h"

namespace vo {

// The gate of every console action: whether the request may go on. When
// `admitted` is false the request is answered "rejected" here, and the action
// returns without another reply.
[[nodiscard]] bool Admit(const Request& request, bool admitted);

// The connection's current user when its role holds `permission` or
// `or_permission`; otherwise the gate's "rejected" and none. Raises the
// store's failures.
std::optional<User> PermittedUser(const Request& request, Permission permission, Permission or_permission);
inline std::optional<User> PermittedUser(const Request& request, Permission permission) {
  return PermittedUser(request, permission, permission);
}

// The gate of the reads that ask only for a session (the settings, the host
// whitelist, the whitelist services): a valid session that is not bound to
// one tenant by the tenant's own key. Raises the store's failures.
bool MayReadHostSettings(const Request& request);

}  // namespace vo
