/*
 * Decides whether a user may act on a tenant, and holds the process's single Actions instance over
 * the global task queue.
 */
#include "tenants/actions.h"

namespace vo {

bool OwnsTenant(const User& user, const Tenant& tenant) {
  // A user bound to a tenant owns only that tenant; otherwise it owns the tenants it resells, and
  // an empty user id owns none.
  if (!user.tenant_id.empty()) return tenant.id == user.tenant_id;
  return !user.id.empty() && tenant.reseller_id == user.id;
}

bool MayActOnTenant(const User& user, const Tenant& tenant, Permission any) {
  return OwnsTenant(user, tenant) || HasPermission(user.role, any);
}

Actions::Actions(Tasks& queue) : queue_(queue) {}

Actions& actions() {
  // A function-local static is built once, on the first call, and the heap object is never
  // destroyed at exit.
  static Actions* process_actions = new Actions(tasks);
  return *process_actions;
}

}  // namespace vo
