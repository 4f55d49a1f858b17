#include "auth/api_keys.h"

#include "auth/permissions.h"
#include "core/text.h"
#include "server/request_members.h"
#include "store/api_keys.h"

namespace vo {

namespace {

Error refuse_key(const std::string& name, const std::string& key_text, Role role) {
  if (!KnownRole(role)) return NewError("Invalid role");
  if (name.empty() || key_text.empty()) return NewError("Invalid Name or Key parameters");
  return std::nullopt;
}

}  // namespace

Error ApiKeyAdd(const std::string& name, const std::string& key_text, Role role) {
  if (Error e = refuse_key(name, key_text, role)) return e;
  AddApiKey(name, key_text, role);
  return std::nullopt;
}

Error TenantApiKeyAdd(const std::string& id, const std::string& name, const std::string& key_text, Role role) {
  if (Error e = refuse_key(name, key_text, role)) return e;
  AddTenantApiKey(id, name, key_text, role);
  return std::nullopt;
}

Error ApiKeyDel(const std::string& name) {
  std::string trimmed = TrimSpace(name);
  if (trimmed.empty()) return NewError("Invalid key name requested");
  DelApiKey(trimmed);
  return std::nullopt;
}

Error TenantApiKeyDel(const std::string& id) {
  if (id.empty()) return NewError("Invalid tenant");
  DelTenantApiKeys(id);
  return std::nullopt;
}

}  // namespace vo
