#include <string_view>
#include <vector>

#include "core/util.h"

namespace vo {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// A decimal number without sign or leading zeros, at most `max`.
bool decimal_at_most(std::string_view text, int max) {
  if (text.empty() || text.size() > 3) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  int value = 0;
  for (char c : text) {
    if (!is_digit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return value <= max;
}

// Four dotted decimal numbers 0 to 255, none with a leading zero.
bool is_ipv4(std::string_view text) {
  std::vector<std::string_view> parts = split(text, '.');
  if (parts.size() != 4) return false;
  for (std::string_view p : parts)
    if (!decimal_at_most(p, 255)) return false;
  return true;
}

// The groups of one side of an IPv6 text (before or after "::"): each 1 to 4
// hexadecimal digits; the very last group of the address may instead be a
// dotted IPv4 address, which counts as two groups. Returns the group count,
// or -1 when the side is malformed.
int ipv6_groups(std::string_view side, bool may_end_in_ipv4) {
  if (side.empty()) return 0;
  std::vector<std::string_view> groups = split(side, ':');
  int count = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    std::string_view g = groups[i];
    if (may_end_in_ipv4 && i + 1 == groups.size() && g.find('.') != std::string_view::npos) {
      if (!is_ipv4(g)) return -1;
      count += 2;
      continue;
    }
    if (g.empty() || g.size() > 4) return -1;
    for (char c : g)
      if (!is_hex(c)) return -1;
    ++count;
  }
  return count;
}

// The text forms of RFC 4291 section 2.2: eight groups, or fewer with one "::"
// standing for at least one zero group, optionally ending in a dotted IPv4
// address. No zone suffix.
bool is_ipv6(std::string_view text) {
  size_t gap = text.find("::");
  if (gap == std::string_view::npos) return ipv6_groups(text, true) == 8;
  if (text.find("::", gap + 1) != std::string_view::npos) return false;
  std::string_view head = text.substr(0, gap);
  std::string_view tail = text.substr(gap + 2);
  int before = ipv6_groups(head, false);
  int after = ipv6_groups(tail, true);
  if (before < 0 || after < 0) return false;
  return before + after <= 7;
}

}  // namespace

bool Valid::ContainerName(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  if (!is_ascii_letter(text.front()) || text.back() == '-') return false;
  for (char c : text)
    if (!is_ascii_letter(c) && !is_digit(c) && c != '-') return false;
  return true;
}

bool Valid::DomainName(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  for (std::string_view label : split(text, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!is_ascii_letter(c) && !is_digit(c) && c != '-') return false;
  }
  return true;
}

bool Valid::InterfaceName(std::string_view text) {
  constexpr size_t kMaxInterfaceName = 15;
  if (text.empty() || text.size() > kMaxInterfaceName || text == "." || text == "..") return false;
  for (unsigned char c : text) {
    if (c <= ' ' || c == 0x7f || c == '/' || c == ':' || c == '"') return false;
  }
  return true;
}

bool Valid::IPAddress(std::string_view text) {
  size_t slash = text.find('/');
  std::string_view address = text.substr(0, slash);
  bool v6 = address.find(':') != std::string_view::npos;
  if (v6 ? !is_ipv6(address) : !is_ipv4(address)) return false;
  if (slash == std::string_view::npos) return true;
  return decimal_at_most(text.substr(slash + 1), v6 ? 128 : 32);
}

}  // namespace vo
