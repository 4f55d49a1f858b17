// API keys: the records of table `api_keys` (name, SHA-256 hex of the key
// text, role) and their cache `DB::api_keys_by_key`, keyed by the hash; the
// table's column `tenant` holds the pairing below and is read from the table. The key text itself is never stored
// and never written to a log; the hash is bound masked.
//
// A tenant's own key is paired with its tenant on the key's row, by the store
// and only when it makes the key (AddTenantApiKey, ReplaceTenantApiKey). That
// pairing alone binds a key to a tenant and lets a tenant's removal delete
// it; no key name, and nothing the container reports (its serial), does.
//
// Public operations are one transaction each under the store lock; the cache
// changes only after commit. Errors raise (db.h).
//
// Thread-safe: yes (through the store lock).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/records.h"

namespace vo {

// The cached record whose hash is that of `key_text`, or none.
std::optional<ApiKey> api_key_for_text(Tx& tx, const std::string& key_text);

// The identifier of the tenant the key `name` was made for (its pairing), or
// empty when that key is no tenant's own or there is no key of that name.
std::string tenant_of_api_key(Tx& tx, const std::string& name);

// A key that a tenant row named before keys were paired (schema patches 113
// and 114) is narrowed for good: column `narrowed_to` holds the tenant it
// acts for, or kKeyNarrowedToNone when several tenants named it and it acts
// for none. Such a key is no tenant's own: no tenant's removal deletes it.
inline constexpr const char* kKeyNarrowedToNone = "-";

// Whom the sessions of the key `name` act for: `tenant` is its pairing, else
// the tenant it was narrowed to (empty: the key's role, unbound); `none` when
// it may act for nobody.
struct KeyReach {
  std::string tenant;
  bool none = false;
};
KeyReach reach_of_api_key(Tx& tx, const std::string& name);

// Every cached record, in no fixed order.
std::vector<ApiKey> ListApiKeys();
// Stores a new key under its hash, paired with no tenant. Raises "Key already
// exists" when a record has the same hash, else "Key name already exists" when
// one has the same name (names compare exactly); checks nothing else.
void AddApiKey(const std::string& name, const std::string& key_text, Role role);
// AddApiKey for the tenant `id`'s own key: the key paired with the tenant and
// its name recorded on the tenant's row, in one transaction.
void AddTenantApiKey(const std::string& id, const std::string& name, const std::string& key_text, Role role);
// Removes the record of that exact name; an unknown name changes nothing. A
// tenant's own key so removed is no longer named on its tenant's row.
void DelApiKey(const std::string& name);
// Removes every key paired with the tenant `id`, whatever their names, and
// clears the name on its row; a key paired with no tenant is never touched
// (an empty `id` removes nothing).
void DelTenantApiKeys(const std::string& id);

// ---- tenants stored before keys were paired with their tenants ----
//
// Schema patch 113 marks every tenant stored then as due a new key: the keys
// it held were named after serials it could rewrite, so none is trusted as
// its own (they stay, paired with nobody). The tenant layer gives each one a
// key once it runs (tenants/tenant_keys.h).

// The identifiers of the running tenants due a new key, in no fixed order.
std::vector<std::string> TenantsDueApiKey();
// For a tenant still due one: removes the keys paired with it (a key given
// before whose push was not confirmed), then stores the new key paired with
// it and records its name on the row, in one transaction, and returns true.
// A tenant missing or no longer due changes nothing and gives false. Raises as
// AddApiKey for a hash or name already stored.
bool ReplaceTenantApiKey(const std::string& id, const std::string& name, const std::string& key_text, Role role);
// The tenant has its key: it is due no other.
void ClearTenantApiKeyDue(const std::string& id);

}  // namespace vo
