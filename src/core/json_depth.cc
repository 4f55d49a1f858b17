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

nlohmann::json ParseJsonOrDiscarded(std::string_view text) {
  // The parser takes a NUL byte for the end of the text, and no JSON text
  // holds one: what follows it would go unread.
  if (JsonTooDeepAt(text) || text.find('\0') != std::string_view::npos) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace vo
