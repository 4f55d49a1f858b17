/*
 * Keeps console users in the users table and mirrors them in three cache maps of DB, keyed by
 * identifier, by user name and by display-name key, with all three sharing one record per user.
 * Reads copy a cached record out inside a transaction. Writes validate against the cache, run
 * their SQL in the caller's transaction and defer every cache change to an AfterCommit callback,
 * so the maps change only together with a committed row. insert_user and update_user do the work,
 * and CreateUser and ModifyUser only open the transaction around them.
 */
#include "store/users.h"

#include <memory>

#include "core/util.h"

namespace vo {

namespace {

// Removes the map's entry under key when it is this very record.
void forget(std::map<std::string, std::shared_ptr<User>>& map, const std::string& key,
            const std::shared_ptr<User>& record) {
  // Compares pointers, not names, so an entry that was refiled under the same key for a different
  // record is left alone.
  auto at = map.find(key);
  if (at != map.end() && at->second == record) map.erase(at);
}

// Overwrites whatever each key held, so callers clear a changed record's old keys before filing it
// again.
void file(DB& d, const std::shared_ptr<User>& record) {
  d.users_by_id[record->id] = record;
  d.users_by_username[record->username] = record;
  d.users_by_displayname[displayname_key(*record)] = record;
}

// Dereferences the shared record into a new User, so later edits by the caller never reach the
// cache.
std::optional<User> copy_of(const std::map<std::string, std::shared_ptr<User>>& map, const std::string& key) {
  auto at = map.find(key);
  if (at == map.end()) return std::nullopt;
  return *at->second;
}

}  // namespace

// Example: a display name that is empty and a user name of "bob" give the key "bob".
std::string displayname_key(const User& user) { return user.displayname.empty() ? user.username : user.displayname; }

std::optional<User> GetUser(const std::string& id) {
  std::optional<User> user;
  db->begin([&](Tx& tx) { user = copy_of(tx.db().users_by_id, id); });
  return user;
}

std::optional<User> UserWithUsername(const std::string& username) {
  std::optional<User> user;
  db->begin([&](Tx& tx) { user = copy_of(tx.db().users_by_username, username); });
  return user;
}

std::vector<User> Users() {
  std::vector<User> users;
  db->begin([&](Tx& tx) {
    for (const auto& [id, record] : tx.db().users_by_id) users.push_back(*record);
  });
  return users;
}

void validate_user(Tx& tx, const User& user) {
  const DB& d = tx.db();
  // A non-empty id must already be cached, while an empty id marks a new user.
  if (!user.id.empty() && !d.users_by_id.contains(user.id)) throw NewError("User does not exist");
  if (user.username.empty()) throw NewError("Name is empty");
  // A new user's empty id differs from every stored id, so any match fails; an existing user may
  // keep its own name.
  if (auto other = d.users_by_username.find(user.username);
      other != d.users_by_username.end() && other->second->id != user.id)
    throw NewError("Name must be unique");
  if (user.role == kRoleReseller && user.company_name.empty()) throw NewError("Company Name cannot be empty");
  if (user.displayname.empty()) throw NewError("Displayname cannot be empty");
  // Looks up the display name itself, so a new display name that equals a user name filed here for
  // an empty display name also counts as taken.
  if (auto other = d.users_by_displayname.find(user.displayname);
      other != d.users_by_displayname.end() && other->second->id != user.id)
    throw NewError("Displayname must be unique");
}

std::string insert_user(Tx& tx, const User& user, const std::string& password) {
  validate_user(tx, user);
  // The caller's id is replaced and the hash is made here; the shared record is captured by the
  // commit callback, which keeps it alive until commit.
  auto record = std::make_shared<User>(user);
  record->id = Util::CreateUUID();
  record->passwordhash = Util::PasswordHash(password);
  exec(tx,
       "insert into users (uuid, username, displayname, password, email, company_name, contact_name, phone, "
       "address, notes, is_system_owner, is_auto_created) values (?,?,?,?,?,?,?,?,?,?,?,?)",
       {record->id, record->username, record->displayname, Secret(record->passwordhash), record->email_address,
        record->company_name, record->contact_name, record->phone_number, record->contact_address, record->notes,
        record->role == kRoleSystemOwner, record->is_auto_created});
  tx.AfterCommit([&d = tx.db(), record] { file(d, record); });
  return record->id;
}

void update_user(Tx& tx, const User& user, const std::string& password) {
  // An empty identifier would pass the checks as a new user, update no row and
  // still be cached.
  if (user.id.empty()) throw NewError("User does not exist");
  validate_user(tx, user);
  auto record = std::make_shared<User>(user);
  // The caller's copy may be older than the stored record: the columns this
  // update does not write keep their stored values, in the cache as in the
  // table (a password changed since the copy was read stays changed).
  const User& stored = *tx.db().users_by_id.at(user.id);
  record->passwordhash = stored.passwordhash;
  record->is_auto_created = stored.is_auto_created;
  exec(tx,
       "update users set username = ?, displayname = ?, email = ?, company_name = ?, contact_name = ?, phone = ?, "
       "address = ?, notes = ?, is_system_owner = ? where uuid = ?",
       {record->username, record->displayname, record->email_address, record->company_name, record->contact_name,
        record->phone_number, record->contact_address, record->notes, record->role == kRoleSystemOwner, record->id});
  // An empty password leaves in place the stored hash copied above.
  if (!password.empty()) {
    record->passwordhash = Util::PasswordHash(password);
    exec(tx, "update users set password = ? where uuid = ?", {Secret(record->passwordhash), record->id});
  }
  tx.AfterCommit([&d = tx.db(), record] {
    // Old names come from the record cached at commit time; after a rename from alice to bob, the
    // alice key is dropped before bob is filed.
    if (auto old = d.users_by_id.find(record->id); old != d.users_by_id.end()) {
      std::shared_ptr<User> previous = old->second;
      forget(d.users_by_username, previous->username, previous);
      forget(d.users_by_displayname, displayname_key(*previous), previous);
    }
    file(d, record);
  });
}

std::string CreateUser(const User& user, const std::string& password) {
  std::string id;
  db->begin([&](Tx& tx) { id = insert_user(tx, user, password); });
  return id;
}

void ModifyUser(const User& user, const std::string& password) {
  db->begin([&](Tx& tx) { update_user(tx, user, password); });
}

void ChangePassword(const std::string& id, const std::string& password) {
  db->begin([&](Tx& tx) {
    auto at = tx.db().users_by_id.find(id);
    if (at == tx.db().users_by_id.end()) return;
    std::string hash = Util::PasswordHash(password);
    exec(tx, "update users set password = ? where uuid = ?", {Secret(hash), id});
    // Changes the shared cached record in place, so all three maps see the new hash, while copies
    // handed out earlier keep the old one.
    tx.AfterCommit([record = at->second, hash] { record->passwordhash = hash; });
  });
}

void DeleteUser(const std::string& id) {
  db->begin([&](Tx& tx) {
    auto at = tx.db().users_by_id.find(id);
    if (at == tx.db().users_by_id.end()) return;
    std::shared_ptr<User> record = at->second;
    // Owned containers are detached in the same transaction before the user row goes, so a failure
    // leaves both as they were.
    exec(tx, "update containers set owner = '' where owner = ?", {id});
    exec(tx, "delete from users where uuid = ?", {id});
    tx.AfterCommit([&d = tx.db(), record] {
      // Each removal checks identity, leaving any key that now points to another record.
      forget(d.users_by_id, record->id, record);
      forget(d.users_by_username, record->username, record);
      forget(d.users_by_displayname, displayname_key(*record), record);
    });
  });
}

}  // namespace vo
