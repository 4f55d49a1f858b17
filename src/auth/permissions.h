// Who may do what: the fixed table from role to the numbered permissions it
// holds, the two role names, and the one check every action makes.
//
// The tables are constant objects built before `main` runs and never change,
// so they are read from any thread without a lock. There is no other rule
// than the table: no hierarchy, no wildcard, no grant per user.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "store/records.h"

namespace vo {

// The numbered permissions. 4 and 5 are held by no role; 37 is held by both
// roles and tested nowhere. Tenant permissions come in pairs: the lower number
// for the caller's own tenants, the next one for any tenant.
enum Permission : int64_t {
  PermCreateReseller = 0,
  PermRemoveReseller = 1,
  PermUpdateReseller = 2,
  PermViewResellers = 3,
  PermUpdateResourcePlans = 6,
  PermViewResourcePlans = 7,
  PermViewResourceStatus = 8,
  PermCustomizeResourceLimits = 9,
  PermCreateOwnContainer = 10,
  PermCreateAnyContainer = 11,
  PermRemoveOwnContainer = 12,
  PermRemoveAnyContainer = 13,
  PermStartOwnContainer = 14,
  PermStartAnyContainer = 15,
  PermStopOwnContainer = 16,
  PermStopAnyContainer = 17,
  PermViewOwnContainers = 18,
  PermViewAnyContainer = 19,
  PermUpdateOwnContainer = 20,
  PermUpdateAnyContainer = 21,
  PermUpgradeOwnContainers = 22,
  PermUpgradeAnyContainer = 23,
  PermViewOwnEvents = 24,
  PermViewAllEvents = 25,
  PermViewApps = 26,
  PermCheckStrength = 27,
  PermChangeSettings = 28,
  PermViewImages = 30,
  PermViewInterfaces = 31,
  PermEditProfile = 32,
  PermPacketCapture = 33,
  PermChangeUsername = 34,
  PermViewOwnDidRoutes = 35,
  PermViewDidRouting = 36,
  PermUpdateDidRouting = 38,
  PermImportDidRouting = 39,
  PermExportDidRouting = 40,
};

// The role a session opened with a tenant's own API key acts with, whatever
// the key's stored role: on that one tenant (the session's `tenant_id`, which
// makes it the tenant's owner for `OwnsTenant`) it may read, update, start and
// stop the tenant and read its DID patterns, and besides it reads the add-on
// keys; it holds no "any" permission of a pair. It has no entry in
// `role_permissions`, so no key and no user can be given it.
inline constexpr Role kRoleTenantKey = -2;

// "System Owner" -> 1, "Reseller" -> 2; names compare exactly, case included.
extern const std::map<std::string, Role> role_names;

// Role -> the permissions it holds (each with the flag true). Exactly the
// roles 0 (an empty set), 1 and 2 have an entry; a role is valid for an API
// key exactly when it has one.
extern const std::map<Role, std::map<Permission, bool>> role_permissions;

// Whether the role holds the permission: its flag in the role's set (for
// `kRoleTenantKey`, the tenant key's own set); a role without an entry and a
// permission missing from the set are not granted.
bool HasPermission(Role role, Permission permission);

// Whether `role_permissions` has an entry for the role (0, 1 or 2).
bool KnownRole(Role role);

}  // namespace vo
