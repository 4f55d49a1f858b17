// The default text form of values ("%v") and printf-style formatting with it.
//
// Thread-safe: everything here is a pure function.
//
// ToText gives the text form every message of the system uses for a value:
// an error's text, a number in decimal (floating point in its shortest form,
// "1e+06" past six integer digits), true/false, and a list as its elements
// separated by blanks inside square brackets ("[a b c]").
//
// Format(fmt, args...) fills a format with arguments. Verbs: %v (default form),
// %s (text), %d (integer), %f / %.Nf (fixed decimals), %x (lower hex of a text
// or an integer), %q (a double-quoted, escaped text) and %%. A verb whose
// argument is missing writes "%!v(MISSING)"; extra arguments are ignored.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vo {

std::string ToText(double v);
inline std::string ToText(float v) { return ToText(static_cast<double>(v)); }
inline std::string ToText(bool v) { return v ? "true" : "false"; }
inline std::string ToText(const std::string& v) { return v; }
inline std::string ToText(std::string_view v) { return std::string(v); }
inline std::string ToText(const char* v) { return v ? std::string(v) : std::string("<nil>"); }
inline std::string ToText(char v) { return std::to_string(static_cast<int>(v)); }
inline std::string ToText(const std::exception& e) { return e.what(); }
inline std::string ToText(std::nullptr_t) { return "<nil>"; }

// clang-format off
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
std::string ToText(T v) {
  // clang-format on
  return std::to_string(v);
}

template <class T>
std::string ToText(const std::vector<T>& list);
template <class T>
std::string ToText(const std::optional<T>& v);

template <class T>
std::string ToText(const std::vector<T>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += ToText(list[i]);
  }
  out += ']';
  return out;
}

template <class T>
std::string ToText(const std::optional<T>& v) {
  return v ? ToText(*v) : std::string("<nil>");
}

// One argument of Format: its default text form and, for numbers, its value.
struct FormatArg {
  std::string text;
  bool is_number = false;
  bool is_integer = false;
  double number = 0;
  int64_t integer = 0;

  template <class T>
  FormatArg(const T& v) : text(ToText(v)) {  // NOLINT: implicit by design
    using D = std::decay_t<T>;
    if constexpr (std::is_integral_v<D> && !std::is_same_v<D, bool>) {
      is_number = is_integer = true;
      integer = static_cast<int64_t>(v);
      number = static_cast<double>(v);
    } else if constexpr (std::is_floating_point_v<D>) {
      is_number = true;
      number = static_cast<double>(v);
      integer = static_cast<int64_t>(v);
    }
  }
};

std::string FormatArgs(std::string_view format, const FormatArg* args, size_t count);

template <class... A>
std::string Format(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatArgs(format, nullptr, 0);
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return FormatArgs(format, list, sizeof...(A));
  }
}

// A text quoted as Go's %q writes it: double quotes, with \" \\ \n \t \r and
// other control bytes escaped.
std::string Quote(std::string_view text);

}  // namespace vo
