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
    std::string line = debug_time_text();
    line += ' ';
    line += text;
    if (line.empty() || line.back() != '\n') line += '\n';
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

std::string Bounded(std::string_view text, size_t max) {
  std::string out;
  size_t kept = std::min(text.size(), max);
  out.reserve(kept + 32);
  for (size_t i = 0; i < kept; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  if (kept < text.size()) out += Format("... (%d more bytes)", text.size() - kept);
  return out;
}

}  // namespace log
}  // namespace vo
