// Who is asking, for the console actions: the connection's current user and
// the refusal of a request whose user lacks a permission. The ownership rule
// for tenants is the tenant operations' (tenants/actions.h).
//
// Thread-safe: yes (the user is resolved through the store's operations).
#pragma once

#include <optional>

#include "auth/permissions.h"
#include "server/request.h"
#include "store/records.h"
#include "tenants/actions.h"

namespace vo {

// The connection's current user when its role holds the permission;
// otherwise the request is answered "rejected" and the result is none (the
// action then does nothing further). Raises the store's failures.
std::optional<User> PermittedUser(const Request& request, Permission permission);

// The gate of the reads that ask only for a session (the settings, the host
// whitelist, the whitelist services): a valid session that is not bound to
// one tenant by the tenant's own key. Raises the store's failures.
bool MayReadHostSettings(const Request& request);

}  // namespace vo
