#include "core/log.h"

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace vo {

namespace log {

std::atomic<bool> debug{false};

namespace {
std::mutex structured_mutex;
std::mutex debug_mutex;
FILE* structured_out = stdout;
FILE* debug_out = stderr;

struct LocalNow {
  std::tm tm{};
  long millis = 0;
};

LocalNow local_now() {
  LocalNow n;
  timeval tv{};
  gettimeofday(&tv, nullptr);
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &n.tm);
  n.millis = tv.tv_usec / 1000;
  return n;
}
}  // namespace

std::string record_time_text() {
  LocalNow n = local_now();
  long off = n.tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld %c%02ld:%02ld", n.tm.tm_year + 1900,
                n.tm.tm_mon + 1, n.tm.tm_mday, n.tm.tm_hour, n.tm.tm_min, n.tm.tm_sec, n.millis, sign, off / 3600,
                (off % 3600) / 60);
  return buf;
}

std::string debug_time_text() {
  LocalNow n = local_now();
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", n.tm.tm_year + 1900, n.tm.tm_mon + 1, n.tm.tm_mday,
                n.tm.tm_hour, n.tm.tm_min, n.tm.tm_sec);
  return buf;
}

void write_debug_line(std::string_view text) noexcept {
  try {
    // One line whatever the text holds: a tenant's text in it (a system
    // name, a serial) can neither start a line of its own nor change how
    // the line shows.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::string line = debug_time_text();
    line += ' ';
    line += EscapeControls(text, false);
    line += '\n';
    std::lock_guard<std::mutex> lock(debug_mutex);
    std::fwrite(line.data(), 1, line.size(), debug_out);
    std::fflush(debug_out);
  } catch (...) {
  }
}

void Record(Level level, std::string_view msg, const ordered_json& attributes) noexcept {
  try {
    // The line is put together member by member, so that an attribute named
    // like one of the record's own members ("time", "msg") is written as
    // given, after them, instead of replacing the record's value.
    constexpr auto replace = nlohmann::json::error_handler_t::replace;
    std::string line = "{";
    auto member = [&](std::string_view key, const ordered_json& value) {
      if (line.size() > 1) line += ',';
      line += ordered_json(std::string(key)).dump(-1, ' ', false, replace);
      line += ':';
      line += value.dump(-1, ' ', false, replace);
    };
    member("time", record_time_text());
    member("level", level == Level::Info ? "INFO" : level == Level::Warn ? "WARN" : "ERROR");
    member("msg", std::string(msg));
    if (attributes.is_object()) {
      for (auto it = attributes.begin(); it != attributes.end(); ++it) member(it.key(), it.value());
    }
    line += '}';
    line += '\n';
    std::lock_guard<std::mutex> lock(structured_mutex);
    std::fwrite(line.data(), 1, line.size(), structured_out);
    std::fflush(structured_out);
  } catch (...) {
  }
}

void SetStructuredOutput(FILE* out) noexcept {
  std::lock_guard<std::mutex> lock(structured_mutex);
  structured_out = out;
}

void SetDebugOutput(FILE* out) noexcept {
  std::lock_guard<std::mutex> lock(debug_mutex);
  debug_out = out;
}

namespace {

// The length of a character that would change how the rest of a line shows,
// at the start of `text`: the UTF-8 forms of the C1 controls (U+0080 to
// U+009F) and of the bidirectional marks, embeddings, overrides and isolates
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069); 0 for any
// other.
size_t display_control(std::string_view text) {
  auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  if (byte(0) == 0xc2 && byte(1) >= 0x80 && byte(1) <= 0x9f) return 2;
  if (byte(0) == 0xd8 && byte(1) == 0x9c) return 2;
  if (byte(0) != 0xe2) return 0;
  if (byte(1) == 0x80 && (byte(2) == 0x8e || byte(2) == 0x8f || (byte(2) >= 0xaa && byte(2) <= 0xae))) return 3;
  if (byte(1) == 0x81 && byte(2) >= 0xa6 && byte(2) <= 0xa9) return 3;
  return 0;
}

// The code point of a character display_control found.
unsigned code_point(std::string_view c) {
  if (c.size() == 2)
    return ((static_cast<unsigned char>(c[0]) & 0x1fu) << 6) | (static_cast<unsigned char>(c[1]) & 0x3fu);
  return ((static_cast<unsigned char>(c[0]) & 0x0fu) << 12) | ((static_cast<unsigned char>(c[1]) & 0x3fu) << 6) |
         (static_cast<unsigned char>(c[2]) & 0x3fu);
}

}  // namespace

std::string EscapeControls(std::string_view text, bool backslash) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (size_t n = display_control(text.substr(i))) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", code_point(text.substr(i, n)));
      out += escaped;
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += backslash ? "\\\\" : "\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string Bounded(std::string_view text, size_t max) {
  size_t kept = std::min(text.size(), max);
  std::string out = EscapeControls(text.substr(0, kept), true);
  if (kept < text.size()) out += Format("... (%d more bytes)", text.size() - kept);
  return out;
}

}  // namespace log
}  // namespace vo
