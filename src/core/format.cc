#include "core/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace vo {

std::string ToText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits, then laid out as %g with the shortest precision:
  // exponent form when the decimal exponent is below -4 or at least 6.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  // Built by appending only: GCC 12 reports a false -Wrestrict on
  // "literal" + string at -O3.
  std::string out = negative ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += ebuf;
  } else if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else {
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len, std::string::npos);
    }
  }
  return out;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

static std::string hex_of(const FormatArg& a) {
  std::string out;
  char b[32];
  if (a.is_integer) {
    std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(a.integer));
    return b;
  }
  for (unsigned char c : a.text) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

std::string FormatArgs(std::string_view format, const FormatArg* args, size_t count) {
  constexpr int kMaxPrecision = 1000;
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // Optional precision, as in "%.2f".
    size_t j = i + 1;
    int precision = -1;
    if (format[j] == '.') {
      ++j;
      precision = 0;
      // Past a few hundred digits the text is cut by the buffer anyway; the
      // bound keeps a long run of digits from overflowing the count.
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
        if (precision < kMaxPrecision) precision = precision * 10 + (format[j] - '0');
        ++j;
      }
      if (precision > kMaxPrecision) precision = kMaxPrecision;
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[j];
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= count) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = args[next++];
    switch (verb) {
      case 'f': {
        char b[512];
        std::snprintf(b, sizeof b, "%.*f", precision < 0 ? 6 : precision, a.number);
        out += b;
        break;
      }
      case 'x': out += hex_of(a); break;
      case 'q': out += Quote(a.text); break;
      default: out += a.text; break;  // v, s, d and anything else: the default form
    }
  }
  return out;
}

}  // namespace vo
