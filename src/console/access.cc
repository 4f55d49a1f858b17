#include "console/access.h"

#include "server/sessions.h"

namespace vo {

std::optional<User> PermittedUser(const Request& request, Permission permission) {
  User user = ConnectionUser(*request.client());
  if (HasPermission(user.role, permission)) return user;
  request.ReplyWithRejection();
  return std::nullopt;
}

bool MayReadHostSettings(const Request& request) {
  return request.Authenticated() && ConnectionUser(*request.client()).tenant_id.empty();
}

}  // namespace vo
