/*
 * Implements the console's request gates: `Admit` sends the rejection, `PermittedUser` builds on
 * it with the role table, and `MayReadHostSettings` checks only the session.
 */
#include "console/access.h"

#include "server/sessions.h"

namespace vo {

bool Admit(const Request& request, bool admitted) {
  if (!admitted) request.ReplyWithRejection();
  return admitted;
}

std::optional<User> PermittedUser(const Request& request, Permission permission, Permission or_permission) {
  User user = ConnectionUser(*request.client());
  // Either permission admits; the one-permission overload passes the same permission twice.
  if (!Admit(request, HasPermission(user.role, permission) || HasPermission(user.role, or_permission))) {
    return std::nullopt;
  }
  return user;
}

bool MayReadHostSettings(const Request& request) {
  return request.Authenticated() && ConnectionUser(*request.client()).tenant_id.empty();
}

}  // namespace vo
