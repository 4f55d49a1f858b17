/*
 * Parses and formats nanosecond durations. ParseDuration strips a sign, then reads number and unit
 * pairs, holding each magnitude as an unsigned 64-bit value capped at kLimit, scaling it by the
 * unit's factor and summing; the sign is applied last. DurationText writes the magnitude in ns,
 * microseconds or ms below one second, otherwise as hours, minutes and seconds, with
 * fraction_digits dropping trailing zeros.
 */
#include "core/duration.h"

#include <cstdint>

namespace vo {

namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// 2^63: one past INT64_MAX, and the magnitude of INT64_MIN, so a negative total may reach it.
constexpr uint64_t kLimit = uint64_t{1} << 63;

// The text between double quotes, with '"' and '\' escaped and every byte
// outside printable ASCII written as \xNN, so a message never carries raw
// control bytes or broken UTF-8.
std::string quoted(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only these six units match; any other text leaves the factor unset and returns false.
bool unit_factor(std::string_view unit, uint64_t* factor) {
  static const std::pair<std::string_view, uint64_t> units[] = {
      {"ns", kNanosecond}, {"us", kMicrosecond}, {"ms", kMillisecond}, {"s", kSecond}, {"m", kMinute}, {"h", kHour},
  };
  for (const auto& [name, value] : units) {
    if (unit == name) {
      *factor = value;
      return true;
    }
  }
  return false;
}

}  // namespace

std::pair<Duration, Error> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] {
    return std::pair<Duration, Error>{Duration(0), NewError("time: invalid duration %s", quoted(orig))};
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The bare "0", also "-0" or "+0", needs no unit.
  if (s == "0") return {Duration(0), std::nullopt};
  // An empty text or a sign alone is invalid.
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid();
    // The whole number.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Checked before multiplying so whole * 10 cannot wrap the 64 bits.
      if (whole > (kLimit - 1) / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return invalid();
    }
    const bool had_whole = i > 0;
    s.remove_prefix(i);
    // The fraction: digits past what 64 bits can hold only lose precision.
    uint64_t fraction = 0;
    double scale = 1;
    bool had_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        // After an overflow the remaining digits are still consumed, only ignored.
        if (overflow) continue;
        if (fraction > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t next = fraction * 10 + static_cast<uint64_t>(s[j] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        fraction = next;
        // scale is 10 to the number of digits kept: for "1.5h", fraction 5 and scale 10 give
        // 3600e9 + 5 * (3600e9 / 10) = 5400e9 ns.
        scale *= 10;
      }
      had_fraction = j > 0;
      s.remove_prefix(j);
    }
    // A lone "." has neither part and is invalid.
    if (!had_whole && !had_fraction) return invalid();
    // The unit: everything up to the next number.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !is_digit(s[u])) ++u;
    // "10" with no unit fails here.
    if (u == 0) return {Duration(0), NewError("time: missing unit in duration %s", quoted(orig))};
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t factor = 0;
    if (!unit_factor(unit, &factor)) {
      return {Duration(0), NewError("time: unknown unit %s in duration %s", quoted(unit), quoted(orig))};
    }
    // Checked by division so whole * factor cannot wrap.
    if (whole > kLimit / factor) return invalid();
    uint64_t value = whole * factor;
    if (fraction > 0) {
      value += static_cast<uint64_t>(static_cast<double>(fraction) * (static_cast<double>(factor) / scale));
      if (value > kLimit) return invalid();
    }
    total += value;
    // total stays at most 2^63, so adding the next value (at most 2^63) cannot wrap.
    if (total > kLimit) return invalid();
  }
  if (negative) {
    // -2^63 is the one value whose magnitude has no positive counterpart.
    return {Duration(total == kLimit ? INT64_MIN : -static_cast<int64_t>(total)), std::nullopt};
  }
  // A positive total may reach only 2^63 - 1: "9223372036854775808ns" fails here but
  // "-9223372036854775808ns" parses.
  if (total > kLimit - 1) return invalid();
  return {Duration(static_cast<int64_t>(total)), std::nullopt};
}

namespace {

// v / 10^precision: the fraction digits (trailing zeros and a bare point left
// out) and the whole part.
std::string fraction_digits(uint64_t* v, int precision) {
  // Digits come least significant first, so each is inserted at the front, and printing starts at
  // the first nonzero one: 1500000 with precision 6 gives ".5" and leaves 1.
  std::string digits;
  bool printing = false;
  for (int i = 0; i < precision; ++i) {
    unsigned digit = static_cast<unsigned>(*v % 10);
    printing = printing || digit != 0;
    if (printing) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    *v /= 10;
  }
  return printing ? "." + digits : std::string();
}

}  // namespace

std::string DurationText(Duration d) {
  const int64_t n = d.count();
  const bool negative = n < 0;
  // Two's complement negation, so INT64_MIN yields 2^63 without signed overflow.
  uint64_t u = negative ? (~static_cast<uint64_t>(n) + 1) : static_cast<uint64_t>(n);
  std::string out;
  if (u < kSecond) {
    if (u == 0) return "0s";
    int precision = 0;
    std::string unit;
    if (u < kMicrosecond) {
      unit = "ns";
    } else if (u < kMillisecond) {
      precision = 3;
      unit = "\xc2\xb5s";
    } else {
      precision = 6;
      unit = "ms";
    }
    std::string frac = fraction_digits(&u, precision);
    out = std::to_string(u) + frac + unit;
  } else {
    // 90.5 s is 90500000000 ns: the fraction gives ".5" and leaves 90, written as "30.5s", then 1
    // minute gives "1m30.5s".
    std::string frac = fraction_digits(&u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      // Minutes are written whenever hours follow: 3600 s gives "1h0m0s".
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace vo
