// Small text helpers every layer uses: blanks trimmed, ASCII letters in lower
// case.
//
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace vo {

// Without leading and trailing blanks (space, tab, newline, vertical tab,
// form feed, carriage return).
std::string TrimSpace(std::string_view text);
// The text with the ASCII letters A-Z in lower case.
std::string LowerAscii(std::string_view text);
// The two texts equal once their ASCII letters are in lower case.
bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace vo
