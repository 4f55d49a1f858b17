#include "store/did_match.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <tuple>

namespace vo {
namespace {

using Token = DIDGlob::Token;

std::bitset<256> any_byte() {
  std::bitset<256> set;
  set.set();
  set.reset(0);  // a number never holds the terminating byte
  return set;
}

bool exotic_at(std::string_view p, size_t j) {
  return j + 1 < p.size() && p[j] == '[' && (p[j + 1] == ':' || p[j + 1] == '=' || p[j + 1] == '.');
}

// The set of a bracket expression whose '[' is at `open`. Sets `end` to the
// position after its ']'. None with `end` = npos when the bracket is
// unterminated (the '[' then stands for itself); none with `end` = `open`
// when it holds a construct read as "anything from here on".
std::optional<std::bitset<256>> parse_set(std::string_view p, size_t open, size_t& end) {
  size_t j = open + 1;
  bool negate = j < p.size() && (p[j] == '!' || p[j] == '^');
  if (negate) ++j;
  std::bitset<256> set;
  // Reads one member character at j (after a backslash, the next one).
  auto member = [&](unsigned char& c) {
    if (exotic_at(p, j)) return false;
    if (p[j] == '\\') {
      if (j + 1 >= p.size()) return false;
      ++j;
    }
    c = static_cast<unsigned char>(p[j++]);
    return true;
  };
  for (bool first = true;; first = false) {
    if (j >= p.size()) {
      end = std::string_view::npos;
      return std::nullopt;
    }
    if (p[j] == ']' && !first) break;
    unsigned char lo = 0;
    if (!member(lo)) {
      end = open;
      return std::nullopt;
    }
    unsigned char hi = lo;
    if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
      ++j;
      if (!member(hi)) {
        end = open;
        return std::nullopt;
      }
    }
    for (unsigned c = lo; c <= hi; ++c) set.set(c);
  }
  end = j + 1;
  if (negate) set = ~set & any_byte();
  set.reset(0);
  return set;
}

void push(DIDGlob& g, Token t) {
  if (t.kind == Token::Star && !g.tokens.empty() && g.tokens.back().kind == Token::Star) return;
  g.tokens.push_back(t);
}

void summarise(DIDGlob& g) {
  bool in_prefix = true;
  for (const Token& t : g.tokens) {
    if (t.kind == Token::Literal) {
      if (in_prefix) {
        ++g.literal_prefix;
        g.prefix += static_cast<char>(t.ch);
      }
    } else {
      in_prefix = false;
      ++g.wildcards;
    }
    if (t.kind == Token::Star) {
      g.has_star = true;
    } else {
      ++g.min_length;
    }
  }
}

bool intersect(const Token& a, const Token& b) {
  if (a.kind == Token::Literal && b.kind == Token::Literal) return a.ch == b.ch;
  if (a.kind == Token::Literal) return b.set.test(a.ch);
  if (b.kind == Token::Literal) return a.set.test(b.ch);
  return (a.set & b.set).any();
}

bool nonempty(const Token& t) { return t.kind == Token::Literal || t.set.any(); }

// Smaller is more specific: exact first, then the longer literal prefix, fewer
// wildcards, no star, more literal characters.
using Specificity = std::tuple<bool, long, size_t, bool, long>;

Specificity specificity(const DIDGlob& g) {
  long literals =
      std::count_if(g.tokens.begin(), g.tokens.end(), [](const Token& t) { return t.kind == Token::Literal; });
  return {g.wildcards != 0, -static_cast<long>(g.literal_prefix), g.wildcards, g.has_star, -literals};
}

}  // namespace

DIDGlob ParseDIDGlob(std::string_view p) {
  DIDGlob g;
  for (size_t i = 0; i < p.size();) {
    Token t;
    char c = p[i];
    if (c == '*') {
      t.kind = Token::Star;
      ++i;
    } else if (c == '?') {
      t.kind = Token::Set;
      t.set = any_byte();
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= p.size()) {
        g.matches_nothing = true;
        break;
      }
      t.ch = static_cast<unsigned char>(p[i + 1]);
      i += 2;
    } else if (c == '[') {
      size_t end = 0;
      std::optional<std::bitset<256>> set = parse_set(p, i, end);
      if (set) {
        t.kind = Token::Set;
        t.set = *set;
        i = end;
      } else if (end == i) {
        t.kind = Token::Star;  // read as anything from here on
        push(g, t);
        break;
      } else {
        t.ch = '[';
        ++i;
      }
    } else {
      t.ch = static_cast<unsigned char>(c);
      ++i;
    }
    push(g, t);
  }
  summarise(g);
  return g;
}

bool DIDPatternsOverlap(const DIDGlob& a, const DIDGlob& b) {
  if (a.matches_nothing || b.matches_nothing) return false;
  const size_t n = a.tokens.size(), m = b.tokens.size();
  // reach[i * (m + 1) + j]: some text takes `a` to position i and `b` to j.
  // Every step moves forward, so one pass in order visits each state after
  // all the states that lead to it.
  std::vector<char> reach((n + 1) * (m + 1), 0);
  auto at = [&](size_t i, size_t j) -> char& { return reach[i * (m + 1) + j]; };
  at(0, 0) = 1;
  for (size_t i = 0; i <= n; ++i) {
    for (size_t j = 0; j <= m; ++j) {
      if (!at(i, j)) continue;
      if (i == n && j == m) return true;
      const bool a_star = i < n && a.tokens[i].kind == Token::Star;
      const bool b_star = j < m && b.tokens[j].kind == Token::Star;
      if (a_star) at(i + 1, j) = 1;  // the star matches nothing more
      if (b_star) at(i, j + 1) = 1;
      if (i < n && j < m && !a_star && !b_star && intersect(a.tokens[i], b.tokens[j])) at(i + 1, j + 1) = 1;
      if (a_star && j < m && !b_star && nonempty(b.tokens[j])) at(i, j + 1) = 1;  // the star takes b's character
      if (b_star && i < n && !a_star && nonempty(a.tokens[i])) at(i + 1, j) = 1;
    }
  }
  return false;
}

bool DIDPatternsOverlap(std::string_view a, std::string_view b) {
  return DIDPatternsOverlap(ParseDIDGlob(a), ParseDIDGlob(b));
}

bool MoreSpecificDIDPattern(std::string_view a, std::string_view b) {
  return std::tuple(specificity(ParseDIDGlob(a)), a) < std::tuple(specificity(ParseDIDGlob(b)), b);
}

std::vector<int> DIDRoutePriorities(const std::vector<std::string>& patterns) {
  // Each pattern is parsed once, not once per comparison.
  std::vector<std::tuple<Specificity, std::string_view>> keys;
  keys.reserve(patterns.size());
  for (const std::string& p : patterns) keys.emplace_back(specificity(ParseDIDGlob(p)), p);
  std::vector<size_t> order(patterns.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t l, size_t r) { return keys[l] < keys[r]; });
  std::vector<int> priority(patterns.size());
  int next = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    if (k == 0 || patterns[order[k]] != patterns[order[k - 1]]) ++next;
    priority[order[k]] = next;
  }
  return priority;
}

DIDPatternIndex::DIDPatternIndex(const std::vector<std::string>& patterns) {
  entries_.reserve(patterns.size());
  for (size_t k = 0; k < patterns.size(); ++k) {
    DIDGlob g = ParseDIDGlob(patterns[k]);
    if (g.matches_nothing) continue;
    entries_.push_back({std::move(g.prefix), patterns[k], k, g.min_length, g.has_star});
  }
  std::sort(entries_.begin(), entries_.end(), [](const Entry& l, const Entry& r) { return l.prefix < r.prefix; });
}

bool DIDPatternIndex::overlaps(const DIDGlob& glob, const Entry& e) {
  // Lengths first: without a star a pattern matches one length only.
  if (!glob.has_star && e.min_length > glob.min_length) return false;
  if (!e.has_star && glob.min_length > e.min_length) return false;
  return DIDPatternsOverlap(glob, ParseDIDGlob(e.pattern));
}

bool DIDPatternIndex::Overlaps(std::string_view pattern, const std::function<bool(size_t)>& counts) const {
  DIDGlob glob = ParseDIDGlob(pattern);
  if (glob.matches_nothing) return false;
  auto overlaps_entry = [&](const Entry& e) { return (!counts || counts(e.position)) && overlaps(glob, e); };
  auto by_prefix = [](const Entry& e, std::string_view p) { return e.prefix < p; };
  const std::string& prefix = glob.prefix;
  // Entries whose prefix is a shorter prefix of this one's.
  for (size_t k = 0; k < prefix.size(); ++k) {
    std::string_view shorter(prefix.data(), k);
    for (auto it = std::lower_bound(entries_.begin(), entries_.end(), shorter, by_prefix);
         it != entries_.end() && it->prefix == shorter; ++it) {
      if (overlaps_entry(*it)) return true;
    }
  }
  // Entries whose prefix begins with this one's.
  for (auto it = std::lower_bound(entries_.begin(), entries_.end(), std::string_view(prefix), by_prefix);
       it != entries_.end() && std::string_view(it->prefix).starts_with(prefix); ++it) {
    if (overlaps_entry(*it)) return true;
  }
  return false;
}

}  // namespace vo
