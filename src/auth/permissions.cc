/*
 * Holds the fixed tables that map role names and role numbers to permission sets, and the lookups
 * on them. HasPermission uses the tenant-key set for kRoleTenantKey and the role_permissions entry
 * for any other role. An unknown role or unlisted permission is denied. KnownRole consults
 * role_permissions alone.
 */
#include "auth/permissions.h"

#include <initializer_list>

namespace vo {
namespace {

// Each listed number maps to true, and repeats collapse into one entry.
std::map<Permission, bool> holding(std::initializer_list<int64_t> numbers) {
  std::map<Permission, bool> set;
  for (int64_t n : numbers) set[static_cast<Permission>(n)] = true;
  return set;
}

std::map<Permission, bool> system_owner_permissions() {
  std::map<Permission, bool> set;
  // Every number from 0 to 40 except three, 38 permissions in all.
  for (int64_t n = 0; n <= 40; ++n) {
    if (n == 4 || n == 5 || n == 29) continue;
    set[static_cast<Permission>(n)] = true;
  }
  return set;
}

}  // namespace

// Group names must match these exactly, case included, after ProcessGroupString.
const std::map<std::string, Role> role_names = {{"System Owner", 1}, {"Reseller", 2}};

const std::map<Role, std::map<Permission, bool>> role_permissions = {
    {0, {}},
    {1, system_owner_permissions()},
    {2, holding({7, 10, 12, 14, 16, 18, 20, 22, 24, 26, 27, 30, 32, 35, 37})},
};

namespace {

// What a tenant's owner may do on its own tenant, less creating, removing and
// upgrading, plus the add-on keys; nothing that reads another tenant's data.
const std::map<Permission, bool> tenant_key_permissions =
    holding({PermStartOwnContainer, PermStopOwnContainer, PermViewOwnContainers, PermUpdateOwnContainer, PermViewApps,
             PermViewOwnDidRoutes});

}  // namespace

bool HasPermission(Role role, Permission permission) {
  const std::map<Permission, bool>* set = &tenant_key_permissions;
  if (role != kRoleTenantKey) {
    auto entry = role_permissions.find(role);
    if (entry == role_permissions.end()) return false;
    set = &entry->second;
  }
  auto flag = set->find(permission);
  // An absent entry and a false flag are both denied.
  return flag != set->end() && flag->second;
}

// Only roles listed in role_permissions count, and role 0 is among them with no permissions.
bool KnownRole(Role role) { return role_permissions.contains(role); }

}  // namespace vo
