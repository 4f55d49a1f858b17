// Durations in the notation of the command line: an optionally signed
// sequence of decimal numbers, each with an optional fraction and a unit
// ("ns", "us", "ms", "s", "m", "h"), such as "35s", "1m", "-1.5h" or
// "1h30m20s"; the bare "0" is zero.
//
// Thread-safe: pure functions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace vo {

using Duration = std::chrono::nanoseconds;

// The duration written in `text`. Errors (the text quoted with its control
// and non-ASCII bytes as \xNN):
//   time: invalid duration "%s"            malformed, or past the 64-bit range
//   time: missing unit in duration "%s"
//   time: unknown unit "%s" in duration "%s"
std::pair<Duration, Error> ParseDuration(std::string_view text);

// The shortest text that ParseDuration reads back: "1m0s", "1h30m20s",
// "1.5s", "250ms", "0s".
std::string DurationText(Duration d);

}  // namespace vo
