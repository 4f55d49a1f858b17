#include "core/json_depth.h"

#include "core/error.h"

namespace vo {

std::optional<size_t> JsonTooDeepAt(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) return i;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return std::nullopt;
}

nlohmann::json ParseJsonWithinDepth(std::string_view text) {
  if (auto at = JsonTooDeepAt(text)) throw NewError("invalid JSON at byte %d: exceeded max depth", *at);
  return nlohmann::json::parse(text);
}

}  // namespace vo
