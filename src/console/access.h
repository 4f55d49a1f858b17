// Who is asking, for the console actions: the connection's current user, the
// refusal of a request whose user lacks a permission, and the ownership rule
// for tenants.
//
// Thread-safe: yes (the user is resolved through the store's operations).
#pragma once

#include <optional>

#include "auth/permissions.h"
#include "server/request.h"
#include "store/containers.h"
#include "store/records.h"
#include "tenants/actions.h"

namespace vo {

// The connection's current user when its role holds the permission;
// otherwise the request is answered "rejected" and the result is none (the
// action then does nothing further). Raises the store's failures.
std::optional<User> PermittedUser(const Request& request, Permission permission);

// OwnsTenant (whether the user owns the tenant; a user with an empty
// identifier owns none) comes with the tenant operations.

}  // namespace vo
