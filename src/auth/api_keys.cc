#include "auth/api_keys.h"

#include "auth/decode.h"
#include "auth/permissions.h"
#include "store/api_keys.h"

namespace vo {

Error ApiKeyAdd(const std::string& name, const std::string& key_text, Role role) {
  if (!KnownRole(role)) return NewError("Invalid role");
  if (name.empty() || key_text.empty()) return NewError("Invalid Name or Key parameters");
  AddApiKey(name, key_text, role);
  return std::nullopt;
}

Error ApiKeyDel(const std::string& name) {
  std::string trimmed = TrimSpace(name);
  if (trimmed.empty()) return NewError("Invalid key name requested");
  DelApiKey(trimmed);
  return std::nullopt;
}

}  // namespace vo
