// Console users (System Owners and Resellers) and their in-memory lookups.
//
// The record `User` is declared in store/records.h beside the other cached
// records. The cache lives in `DB` as three maps over shared records:
// `users_by_id`, `users_by_username` and `users_by_displayname` (by display
// name, or by user name for a record whose display name is empty). It is
// filled at start-up and afterwards changed only by the operations below, and
// only after their transaction committed: a failed operation leaves it as it
// was.
//
// A record handed out here is the caller's own copy: changing it changes
// neither the cache nor the table until it is passed to ModifyUser.
//
// Public operations are one transaction each under the store lock; internal
// ones take the caller's transaction. Errors raise (db.h).
//
// Thread-safe: yes (through the store lock).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/records.h"

namespace vo {

inline constexpr Role kRoleSystemOwner = 1;
inline constexpr Role kRoleReseller = 2;

// The key under which a record is filed in `users_by_displayname`.
std::string displayname_key(const User& user);

// The cached user with that identifier, or none. (The type's own name cannot
// also name a function in this namespace, hence "Get".)
std::optional<User> GetUser(const std::string& id);
// The cached user with that exact user name, or none.
std::optional<User> UserWithUsername(const std::string& username);
// Every cached user, in no fixed order.
std::vector<User> Users();

// Checks a new (empty id) or changed user against the cache; the first failure
// raises, in this order: "User does not exist", "Name is empty", "Name must be
// unique", "Company Name cannot be empty" (resellers), "Displayname cannot be
// empty", "Displayname must be unique". Names compare exactly.
void validate_user(Tx& tx, const User& user);
// Checks, stores with a new identifier and the hash of the password, caches
// after commit; returns the new identifier.
std::string insert_user(Tx& tx, const User& user, const std::string& password);
// Checks, updates the row of user.id (not is_auto_created), and the password
// hash only when a password is given; after commit the cache files the record
// under its new names and forgets the old ones. The password hash (when no
// password is given) and is_auto_created are the stored ones, whatever the
// caller's copy holds, so an older copy never brings an old hash back. An
// empty id raises "User does not exist".
void update_user(Tx& tx, const User& user, const std::string& password);

std::string CreateUser(const User& user, const std::string& password);
void ModifyUser(const User& user, const std::string& password);
// Stores the hash of the new password for a cached user; an unknown id does nothing.
void ChangePassword(const std::string& id, const std::string& password);
// Removes the user; the tenants it owned keep existing with an empty owner.
// Its sessions, events and DID routes are not touched. Unknown id: nothing.
void DeleteUser(const std::string& id);

}  // namespace vo
