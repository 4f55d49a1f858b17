// Masking of secrets in the hub's frame debug lines.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include <re2/re2.h>

#include "server/ws.h"

namespace vo {
namespace {

constexpr std::array<std::string_view, 9> secret_members = {
    "password", "key", "token", "nonce", "session_id", "session", "shared_secret", "client_secret", "code",
};

bool is_secret_member(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::find(secret_members.begin(), secret_members.end(), lower) != secret_members.end();
}

void mask_secrets(ordered_json& value) {
  if (value.is_object()) {
    for (auto& [name, member] : value.items()) {
      if (is_secret_member(name)) {
        member = secret_mask;
      } else {
        mask_secrets(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) mask_secrets(element);
  }
}

// A frame that is not JSON may still carry "name": value pairs.
std::string mask_text(std::string_view text) {
  static const RE2 pair(
      R"re((?i)("(?:password|key|token|nonce|session_id|session|shared_secret|client_secret|code)"\s*:\s*)(?:"(?:[^"\\]|\\.)*"?|[^,}\]\s]*))re");
  std::string out(text);
  RE2::GlobalReplace(&out, pair, "\\1\"" + std::string(secret_mask) + "\"");
  return out;
}

}  // namespace

std::string masked_frame_text(std::string_view text, const std::string& secret_member) {
  auto value = ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) return mask_text(text);
  mask_secrets(value);
  if (!secret_member.empty() && value.is_object() && value.contains(secret_member)) {
    value[secret_member] = secret_mask;
  }
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace vo
