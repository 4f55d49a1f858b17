#include "store/api_keys.h"

#include "core/util.h"

namespace vo {

std::optional<ApiKey> api_key_for_text(Tx& tx, const std::string& key_text) {
  const auto& keys = tx.db().apiKeysByKey;
  auto it = keys.find(Util::PasswordHash(key_text));
  if (it == keys.end()) return std::nullopt;
  return it->second;
}

std::string tenant_of_api_key(Tx& tx, const std::string& name) {
  std::string id;
  if (name.empty()) return id;
  query(tx, "select uuid from containers where api_key_name = ? limit 1", {name},
        [&](std::string uuid) { id = std::move(uuid); });
  return id;
}

std::vector<ApiKey> ListApiKeys() {
  std::vector<ApiKey> keys;
  db->begin([&](Tx& tx) {
    for (const auto& [hash, record] : tx.db().apiKeysByKey) keys.push_back(record);
  });
  return keys;
}

namespace {

// Refuses a key whose hash or name is taken, then stores it; the cache
// changes when the transaction commits.
void add_api_key(Tx& tx, const std::string& name, const std::string& key_text, Role role) {
  std::string hash = Util::PasswordHash(key_text);
  for (const auto& [stored_hash, record] : tx.db().apiKeysByKey) {
    if (record.Key == hash) throw NewError("Key already exists");
    if (record.Name == name) throw NewError("Key name already exists");
  }
  exec(tx, "insert into api_keys (name, key, role) values (?, ?, ?)", {name, Secret(hash), role});
  tx.AfterCommit([&d = tx.db(), record = ApiKey{name, hash, role}] { d.apiKeysByKey[record.Key] = record; });
}

}  // namespace

void AddApiKey(const std::string& name, const std::string& key_text, Role role) {
  db->begin([&](Tx& tx) { add_api_key(tx, name, key_text, role); });
}

void AddTenantApiKey(const std::string& id, const std::string& name, const std::string& key_text, Role role) {
  db->begin([&](Tx& tx) {
    add_api_key(tx, name, key_text, role);
    exec(tx, "update containers set api_key_name = ? where uuid = ?", {name, id});
  });
}

void DelApiKey(const std::string& name) {
  db->begin([&](Tx& tx) {
    for (const auto& [hash, record] : tx.db().apiKeysByKey) {
      if (record.Name != name) continue;
      exec(tx, "delete from api_keys where name = ?", {name});
      tx.AfterCommit([&d = tx.db(), hash = hash] { d.apiKeysByKey.erase(hash); });
      return;
    }
  });
}

}  // namespace vo
