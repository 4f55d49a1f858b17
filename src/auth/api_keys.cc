/*
 * Checks API key requests before handing them to the store. Additions go through one shared check
 * of the role, the name and the key text. Deletions either trim and check a key name, or remove a
 * tenant's keys by its identifier.
 */
#include "auth/api_keys.h"

#include "auth/permissions.h"
#include "core/text.h"
#include "server/request_members.h"
#include "store/api_keys.h"

namespace vo {

namespace {

// The role is checked first, so a bad role with an empty name reports the role error.
void refuse_key(const std::string& name, const std::string& key_text, Role role) {
  if (!KnownRole(role)) throw NewError("Invalid role");
  if (name.empty() || key_text.empty()) throw NewError("Invalid Name or Key parameters");
}

}  // namespace

void ApiKeyAdd(const std::string& name, const std::string& key_text, Role role) {
  refuse_key(name, key_text, role);
  AddApiKey(name, key_text, role);
}

void TenantApiKeyAdd(const std::string& id, const std::string& name, const std::string& key_text, Role role) {
  refuse_key(name, key_text, role);
  AddTenantApiKey(id, name, key_text, role);
}

void ApiKeyDel(const std::string& name) {
  std::string trimmed = TrimSpace(name);
  if (trimmed.empty()) throw NewError("Invalid key name requested");
  DelApiKey(trimmed);
}

void TenantApiKeyDel(const std::string& id) {
  // An empty identifier returns quietly instead of raising, unlike an empty name in ApiKeyDel.
  if (id.empty()) return;
  DelTenantApiKeys(id);
}

}  // namespace vo
