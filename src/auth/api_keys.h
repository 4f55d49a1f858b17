// The checked API key operations used by the key actions and the tenant
// operations (a tenant's own key is added when it is created and deleted when
// it is removed, by its pairing with the tenant).
//
// Thread-safe: yes (store operations).
#pragma once

#include <string>

#include "core/error.h"
#include "store/records.h"

namespace vo {

// Returns "Invalid role" for a role without an entry in `role_permissions`,
// then "Invalid Name or Key parameters" for an empty name or key; otherwise
// stores the key (AddApiKey, which raises "Key already exists" or "Key name
// already exists"). Trims nothing.
Error ApiKeyAdd(const std::string& name, const std::string& key_text, Role role);
// ApiKeyAdd for a tenant's own key: the same refusals, then the key stored and
// its name recorded on the tenant `id` in one transaction (AddTenantApiKey).
Error TenantApiKeyAdd(const std::string& id, const std::string& name, const std::string& key_text, Role role);
// Trims the name; an empty one returns "Invalid key name requested"; otherwise
// deletes the key of that name (none: success, nothing changed).
Error ApiKeyDel(const std::string& name);
// Deletes the keys the store paired with the tenant `id` when it made them
// (DelTenantApiKeys), never a key by its name; an empty identifier returns
// "Invalid tenant" and deletes nothing. A tenant without such a key: success.
Error TenantApiKeyDel(const std::string& id);

}  // namespace vo
