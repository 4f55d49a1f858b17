// DID patterns as the SIP proxy reads them: its dial plan matches each
// pattern as a shell wildcard (fnmatch without flags, in the C locale):
//   *      any run of characters, the empty one included
//   ?      one character
//   [...]  one character of the set; [!...] or [^...] one character not in
//          it; a-z a range in byte order; ] first in the set stands for itself
//   \c     the character c itself; a \ at the end matches nothing
// An unterminated [ stands for itself. A set holding [: [= or [. (character
// classes, equivalence classes, collating symbols) is read as matching
// anything from there on: the patterns' overlap is then a superset of the
// true one, so a refusal may be too strict but never too lenient.
//
// Thread-safe: yes (pure functions; an index is read-only once built).
#pragma once

#include <bitset>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vo {

// One pattern read as the dial plan reads it.
struct DIDGlob {
  struct Token {
    enum Kind { Literal, Set, Star } kind = Literal;
    unsigned char ch = 0;  // Literal
    std::bitset<256> set;  // Set: the bytes it matches
  };
  std::vector<Token> tokens;     // consecutive stars are one
  bool matches_nothing = false;  // a trailing backslash

  size_t literal_prefix = 0;  // leading Literal tokens
  size_t wildcards = 0;       // Set and Star tokens
  bool has_star = false;
  size_t min_length = 0;  // characters any matched number has at least
  std::string prefix;     // the leading literal characters
};

DIDGlob ParseDIDGlob(std::string_view pattern);

// Whether some number matches both patterns. An exact walk over the pairs of
// positions of the two patterns (at most 65 x 65 states).
bool DIDPatternsOverlap(const DIDGlob& a, const DIDGlob& b);
bool DIDPatternsOverlap(std::string_view a, std::string_view b);

// The order in which the dial plan must try the patterns so that the more
// specific one takes a number both match, whatever order they were stored
// in: exact patterns (no wildcard) first, then the longer literal prefix,
// then fewer wildcards, then patterns without `*`, then more literal
// characters; equally specific patterns by their text, so no two distinct
// patterns tie.
bool MoreSpecificDIDPattern(std::string_view a, std::string_view b);

// The dial plan priority of each pattern, in the order given: 1 for the most
// specific, counting up (the proxy tries lower priorities first). Equal
// patterns get the same priority.
std::vector<int> DIDRoutePriorities(const std::vector<std::string>& patterns);

// Patterns indexed by their literal prefix, to find those a new pattern
// overlaps without trying every pair: a number matched by two patterns
// begins with both literal prefixes, so one prefix begins the other.
class DIDPatternIndex {
 public:
  explicit DIDPatternIndex(const std::vector<std::string>& patterns);
  // Whether an indexed pattern overlaps `pattern`; with `counts`, only those
  // for whose position in the constructor's list it answers true count.
  bool Overlaps(std::string_view pattern, const std::function<bool(size_t)>& counts = nullptr) const;

 private:
  struct Entry {
    std::string prefix;
    std::string pattern;
    size_t position;
    size_t min_length;
    bool has_star;
  };
  static bool overlaps(const DIDGlob& glob, const Entry& e);
  std::vector<Entry> entries_;  // by prefix
};

}  // namespace vo
