/*
 * Decides whether a user owns or may act on a tenant, and holds the one process-wide
 * TenantOperations on the process-wide queue.
 */
#include "tenants/tenant_operations.h"

namespace vo {

bool OwnsTenant(const User& user, const Tenant& tenant) {
  // A session opened with a tenant's own key owns only that tenant, whoever its reseller is.
  if (!user.tenant_id.empty()) return tenant.id == user.tenant_id;
  return !user.id.empty() && tenant.reseller_id == user.id;
}

bool MayActOnTenant(const User& user, const Tenant& tenant, Permission any) {
  return OwnsTenant(user, tenant) || HasPermission(user.role, any);
}

TenantOperations::TenantOperations(Tasks& queue) : queue_(queue) {}

TenantOperations& tenant_operations() {
  static TenantOperations* process_operations = new TenantOperations(tasks);
  return *process_operations;
}

}  // namespace vo
