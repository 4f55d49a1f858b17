/*
 * Reads and changes API keys through store transactions. Lookups answer from the cache
 * `api_keys_by_key` or from table rows. Every change writes the table and defers the matching
 * cache change to AfterCommit, so a rolled-back transaction leaves the cache as it was. The
 * internal helpers paired_hashes, add_api_key and del_tenant_api_keys run inside a caller's
 * transaction, which lets ReplaceTenantApiKey remove a tenant's old keys and add the new one
 * atomically.
 */
#include "store/api_keys.h"

#include <set>

#include "core/util.h"

namespace vo {

// Hashes the text and looks the hash up in the cache, so a key added in a transaction that is
// still open is not yet found.
std::optional<ApiKey> api_key_for_text(Tx& tx, const std::string& key_text) {
  const auto& keys = tx.db().api_keys_by_key;
  auto it = keys.find(Util::PasswordHash(key_text));
  if (it == keys.end()) return std::nullopt;
  return it->second;
}

std::string tenant_of_api_key(Tx& tx, const std::string& name) {
  std::string id;
  if (name.empty()) return id;
  // With no matching row, or a key stored with tenant "", `id` stays empty.
  query(tx, "select tenant from api_keys where name = ? limit 1", {name}, [&](std::string t) { id = std::move(t); });
  return id;
}

KeyReach reach_of_api_key(Tx& tx, const std::string& name) {
  KeyReach reach;
  if (name.empty()) return reach;
  query(tx, "select tenant, narrowed_to from api_keys where name = ? limit 1", {name},
        [&](std::string tenant, std::string narrowed) {
          // The none marker is checked first; otherwise a pairing wins over the narrowing, so a
          // row with tenant "t1" and narrowed_to "t2" gives tenant "t1".
          if (narrowed == kKeyNarrowedToNone)
            reach.none = true;
          else
            reach.tenant = tenant.empty() ? std::move(narrowed) : std::move(tenant);
        });
  return reach;
}

std::vector<ApiKey> ListApiKeys() {
  std::vector<ApiKey> keys;
  db->begin([&](Tx& tx) {
    // The copy is taken under the store lock, which also covers the after-commit cache changes, so
    // no commit alters the map mid-iteration.
    for (const auto& [hash, record] : tx.db().api_keys_by_key) keys.push_back(record);
  });
  return keys;
}

namespace {

// The hashes of the keys paired with the tenant `id`.
std::set<std::string> paired_hashes(Tx& tx, const std::string& id) {
  std::set<std::string> hashes;
  query(tx, "select key from api_keys where tenant = ?", {id}, [&](std::string h) { hashes.insert(std::move(h)); });
  return hashes;
}

// Refuses a key whose hash or name another key holds, then stores it paired
// with `tenant` ("" for none); the cache changes when the transaction commits.
// The keys of `replaced` (hashes), which the caller removes in the same
// transaction, do not count as holding anything.
void add_api_key(Tx& tx, const std::string& name, const std::string& key_text, Role role,
                 const std::string& tenant = "", const std::set<std::string>& replaced = {}) {
  std::string hash = Util::PasswordHash(key_text);
  for (const auto& [stored_hash, record] : tx.db().api_keys_by_key) {
    // Without this skip, ReplaceTenantApiKey could not reuse a name or key held by the keys it is
    // deleting, because the cache still lists them until commit.
    if (replaced.contains(stored_hash)) continue;
    if (record.key == hash) throw NewError("Key already exists");
    if (record.name == name) throw NewError("Key name already exists");
  }
  exec(tx, "insert into api_keys (name, key, role, tenant) values (?, ?, ?, ?)", {name, Secret(hash), role, tenant});
  tx.AfterCommit([&d = tx.db(), record = ApiKey{name, hash, role}] { d.api_keys_by_key[record.key] = record; });
}

// Removes the keys paired with the tenant `id` (not empty) and the name on
// its row; returns their hashes.
std::set<std::string> del_tenant_api_keys(Tx& tx, const std::string& id) {
  // Collected before the delete, which would leave the query nothing to find.
  std::set<std::string> hashes = paired_hashes(tx, id);
  exec(tx, "delete from api_keys where tenant = ?", {id});
  exec(tx, "update containers set api_key_name = '' where uuid = ?", {id});
  tx.AfterCommit([&d = tx.db(), hashes] {
    for (const std::string& hash : hashes) d.api_keys_by_key.erase(hash);
  });
  return hashes;
}

}  // namespace

void AddApiKey(const std::string& name, const std::string& key_text, Role role) {
  db->begin([&](Tx& tx) { add_api_key(tx, name, key_text, role); });
}

void AddTenantApiKey(const std::string& id, const std::string& name, const std::string& key_text, Role role) {
  if (id.empty()) throw NewError("A tenant's key needs its tenant");
  db->begin([&](Tx& tx) {
    add_api_key(tx, name, key_text, role, id);
    exec(tx, "update containers set api_key_name = ? where uuid = ?", {name, id});
  });
}

void DelApiKey(const std::string& name) {
  db->begin([&](Tx& tx) {
    for (const auto& [hash, record] : tx.db().api_keys_by_key) {
      if (record.name != name) continue;
      // Read before the row is deleted; the api_key_name check leaves alone a tenant row that now
      // names another key.
      std::string tenant = tenant_of_api_key(tx, name);
      exec(tx, "delete from api_keys where name = ?", {name});
      if (!tenant.empty())
        exec(tx, "update containers set api_key_name = '' where uuid = ? and api_key_name = ?", {tenant, name});
      tx.AfterCommit([&d = tx.db(), hash = hash] { d.api_keys_by_key.erase(hash); });
      // Stops at the first cached record of that name; add_api_key refuses to store a second one.
      return;
    }
  });
}

void DelTenantApiKeys(const std::string& id) {
  if (id.empty()) return;
  db->begin([&](Tx& tx) { del_tenant_api_keys(tx, id); });
}

std::vector<std::string> TenantsDueApiKey() {
  std::vector<std::string> ids;
  db->begin([&](Tx& tx) {
    query(tx, "select uuid from containers where api_key_due = 1 and status = 'running'", {},
          [&](std::string id) { ids.push_back(std::move(id)); });
  });
  return ids;
}

bool ReplaceTenantApiKey(const std::string& id, const std::string& name, const std::string& key_text, Role role) {
  bool due = false;
  if (id.empty()) return due;
  db->begin([&](Tx& tx) {
    query(tx, "select api_key_due from containers where uuid = ?", {id}, [&](bool d) { due = d; });
    // A missing tenant gives no row, so `due` stays false and the empty transaction commits.
    if (!due) return;
    // A refusal below rolls the removal back with the rest.
    add_api_key(tx, name, key_text, role, id, del_tenant_api_keys(tx, id));
    exec(tx, "update containers set api_key_name = ? where uuid = ?", {name, id});
  });
  return due;
}

void ClearTenantApiKeyDue(const std::string& id) {
  // An unknown or empty id matches no row and changes nothing.
  db->begin([&](Tx& tx) { exec(tx, "update containers set api_key_due = 0 where uuid = ?", {id}); });
}

}  // namespace vo
