// The checked API key operations used by the key actions and the tenant
// operations (a tenant's own key is added when it is created and deleted when
// it is removed, by its pairing with the tenant).
//
// Thread-safe: yes (store operations).
#pragma once

#include <string>

#include "store/records.h"

namespace vo {

// Raises "Invalid role" for a role without an entry in `role_permissions`,
// then "Invalid Name or Key parameters" for an empty name or key; otherwise
// stores the key (AddApiKey, which raises "Key already exists" or "Key name
// already exists"). Trims nothing.
void ApiKeyAdd(const std::string& name, const std::string& key_text, Role role);
// ApiKeyAdd for a tenant's own key: the same refusals, then the key stored and
// its name recorded on the tenant `id` in one transaction (AddTenantApiKey).
void TenantApiKeyAdd(const std::string& id, const std::string& name, const std::string& key_text, Role role);
// Trims the name; an empty one raises "Invalid key name requested"; otherwise
// deletes the key of that name (none: success, nothing changed).
void ApiKeyDel(const std::string& name);
// Deletes the keys the store paired with the tenant `id` when it made them
// (DelTenantApiKeys), never a key by its name; an empty identifier names no
// tenant and deletes nothing. A tenant without such a key: success. Raises
// only the store's failures.
void TenantApiKeyDel(const std::string& id);

}  // namespace vo
