// API keys: the records of table `api_keys` (name, SHA-256 hex of the key
// text, role) and their cache `DB::apiKeysByKey`, keyed by the hash. The key
// text itself is never stored and never written to a log; the hash is bound
// masked.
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

// The identifier of the tenant whose row names the key `name` as its own
// (the name AddTenantApiKey recorded), or empty when no tenant does.
std::string tenant_of_api_key(Tx& tx, const std::string& name);

// Every cached record, in no fixed order.
std::vector<ApiKey> ListApiKeys();
// Stores a new key under its hash. Raises "Key already exists" when a record
// has the same hash, else "Key name already exists" when one has the same name
// (names compare exactly); checks nothing else.
void AddApiKey(const std::string& name, const std::string& key_text, Role role);
// AddApiKey and the key's name recorded on the tenant `id` (whose removal
// deletes the key of that name), in one transaction: a key is never stored
// without the tenant naming it.
void AddTenantApiKey(const std::string& id, const std::string& name, const std::string& key_text, Role role);
// Removes the record of that exact name; an unknown name changes nothing.
void DelApiKey(const std::string& name);

}  // namespace vo
