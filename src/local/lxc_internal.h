// Helpers shared by the files of LocalLXC; not for other users.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "local/lxd_client.h"

namespace vo {

// Raises "invalid WHAT" for an empty text or one beginning with "-", which a
// program would read as an option.
void refuse_option_like(const char* what, const std::string& text);

// The command and its arguments joined by single blanks.
std::string command_line(const std::vector<std::string>& command);

// A base-10 signed 64-bit number filling the whole text (an optional sign,
// then digits); nothing otherwise.
std::optional<int64_t> parse_decimal(const std::string& text);

// The exec operation's exit code: its metadata's "return" when that is a
// number (a fraction dropped), else -1.
int exit_code_of(const LxdOperation& op);

// Writes the command-failure audit record (ERROR, category "LXC", event
// "exec_command") of `line` run in container `name`, the failure's `detail`
// after the record's prefix.
void audit_exec_failure(const std::string& name, const std::string& line, const std::string& detail);

}  // namespace vo
