// The nesting limit of JSON read from outside (console frames read by the
// actions, API bodies, DID route imports, the OpenID Connect provider's
// replies, the answers of commands inside tenant containers): at most 1,000
// levels of arrays and
// objects. Parsing deeper text would be safe, but copying, printing and
// comparing the parsed value recurse once per level, and a copy of 10,000
// levels (Go's decoder's limit) already overflows an 8 MiB stack in the
// sanitised debug build: deeper text is refused before it is parsed.
//
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vo {

inline constexpr size_t kMaxJsonDepth = 1000;

// The byte offset of the first bracket that opens level kMaxJsonDepth + 1, or
// none. Brackets inside strings do not count; the text need not be valid JSON
// (the parser reports its other faults).
std::optional<size_t> JsonTooDeepAt(std::string_view text);

// The text parsed once it is within the limit. Raises "invalid JSON at byte N:
// exceeded max depth" for deeper text, else the parser's own error.
nlohmann::json ParseJsonWithinDepth(std::string_view text);

// The text parsed when it is valid JSON within the limit, else a discarded
// value (is_discarded()): for readers to whom a bad answer is no answer.
// A NUL byte anywhere makes the text invalid. Never raises for any text (only
// for lack of memory).
nlohmann::json ParseJsonOrDiscarded(std::string_view text);

}  // namespace vo
