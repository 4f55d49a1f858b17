// Helpers shared by the files of LocalLXC; not for other users.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vo {

// Raises "invalid WHAT" for an empty text or one beginning with "-", which a
// program would read as an option.
void refuse_option_like(const char* what, const std::string& text);

// The command and its arguments joined by single blanks.
std::string command_line(const std::vector<std::string>& command);

// A base-10 signed 64-bit number filling the whole text (an optional sign,
// then digits); nothing otherwise.
std::optional<int64_t> parse_decimal(const std::string& text);

}  // namespace vo
