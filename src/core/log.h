// The two logs of the process.
//
// The structured log: one JSON object per line on standard output, members
// "time", "level", "msg", then the record's attributes in the order given.
// The debug log: plain lines "YYYY/MM/DD HH:MM:SS text" on standard error.
// Most debug lines are gated by the debug flag (`Debug`); the few that are
// written whatever the flag use `DebugAlways`. A debug line is formatted only
// when it is written, and an argument that is a function of no arguments is
// called only then: a text that costs something to build (a dump, a masked
// frame, a list of arguments) is passed as `[&] { return ...; }`, so with the
// flag off nothing of it is built.
//
// Thread-safe: each log serialises its records, so records of different
// threads never interleave. Nothing here ever raises; a value that is not
// valid UTF-8 is written with U+FFFD in place of the bad bytes. No caller may
// pass a secret (password, hash, key, session identifier, nonce, token).
#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/format.h"

namespace vo {

using ordered_json = nlohmann::ordered_json;

// The build revision, fixed when the executable is built.
extern const std::string git_revision;

namespace log {

// The debug flag: copied from the debug option at start-up.
extern std::atomic<bool> debug;

void write_debug_line(std::string_view text) noexcept;

// A debug line's argument as formatted: a function's result, anything else as given.
template <class A>
decltype(auto) debug_argument(const A& argument) {
  if constexpr (std::is_invocable_v<const A&>) {
    return argument();
  } else {
    return (argument);
  }
}

template <class... A>
void DebugAlways(std::string_view format, const A&... args) noexcept {
  try {
    write_debug_line(Format(format, debug_argument(args)...));
  } catch (...) {
  }
}

template <class... A>
void Debug(std::string_view format, const A&... args) noexcept {
  if (!debug.load(std::memory_order_relaxed)) return;
  DebugAlways(format, args...);
}

enum class Level { Info, Warn, Error };

// Writes one structured record; `attributes` must be an object (or null).
void Record(Level level, std::string_view msg, const ordered_json& attributes) noexcept;

inline void Info(const ordered_json& attributes, std::string_view msg = "") noexcept {
  Record(Level::Info, msg, attributes);
}
inline void Warn(const ordered_json& attributes, std::string_view msg = "") noexcept {
  Record(Level::Warn, msg, attributes);
}
inline void Error(const ordered_json& attributes, std::string_view msg = "") noexcept {
  Record(Level::Error, msg, attributes);
}

// A text from outside (a tenant's command output) made fit for a log line:
// control bytes and backslashes escaped (\n, \x1b, \\), and cut after
// `max` bytes with a note of how many were left out, so it can neither forge
// nor flood log lines.
std::string Bounded(std::string_view text, size_t max = 2048);

// `text` with every character that could forge or disguise a line escaped:
// C0 controls and DEL as \n, \r, \t or \xHH, C1 controls and the
// bidirectional marks and overrides as \uHHHH; backslashes doubled when
// `backslash`. Every debug line is written through it without doubled
// backslashes, so a line that holds none of these shows as it was given.
std::string EscapeControls(std::string_view text, bool backslash);

// Where the logs go (standard output and standard error unless a test moves them).
void SetStructuredOutput(FILE* out) noexcept;
void SetDebugOutput(FILE* out) noexcept;

// The record's time text: 2024-05-01T13:04:05.123 +02:00 (local time).
std::string record_time_text();
// The debug line prefix: 2024/05/01 13:04:05 (local time), without the blank.
std::string debug_time_text();

}  // namespace log
}  // namespace vo
