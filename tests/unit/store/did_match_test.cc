#include "store/did_match.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <string>
#include <vector>

namespace vo {
namespace {

// The pattern that matches exactly `number`: every character escaped.
std::string exactly(const std::string& number) {
  std::string p;
  for (char c : number) p += std::string("\\") + c;
  return p;
}

bool proxy_matches(const std::string& pattern, const std::string& number) {
  return fnmatch(pattern.c_str(), number.c_str(), 0) == 0;
}

TEST(DIDMatch, OneNumberAgainstAPatternAsTheProxyMatchesIt) {
  struct Case {
    std::string pattern, number;
  };
  const std::vector<Case> cases = {
      {"*", "5551234"},
      {"5*", "5551234"},
      {"5*", "6551234"},
      {"?551234", "5551234"},
      {"?551234", "551234"},
      {"[5]551234", "5551234"},
      {"[!5]551234", "5551234"},
      {"[^5]551234", "6551234"},
      {"[4-6]5", "55"},
      {"[6-4]5", "55"},
      {"[]5]", "]"},
      {"[]5]", "5"},
      {"[!]5]", "]"},
      {"[!]5]", "6"},
      {"[5", "[5"},
      {"[5", "5"},
      {"5\\", "5"},
      {"5\\", "5\\"},
      {"\\*", "*"},
      {"\\*", "5"},
      {"[\\]]", "]"},
      {"[a-]", "-"},
      {"5[0-9]*1", "5971"},
      {"5[0-9]*1", "5a71"},
      {"+49*", "+4930"},
      {"**5", "5"},
      {"?*?", "5"},
      {"?*?", "55"},
      {"[*]", "*"},
      {"[?]", "5"},
      {"a*[b-d]", "axxc"},
      {"A", "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DIDPatternsOverlap(c.pattern, exactly(c.number)), proxy_matches(c.pattern, c.number))
        << c.pattern << " against " << c.number;
  }
  // Character classes and the like are read as "anything from here on": never
  // less than the proxy matches.
  for (const Case& c : std::vector<Case>{{"[[:digit:]]5", "55"},
                                         {"5[[:alpha:]]", "5x"},
                                         {"[[=5=]]", "5"},
                                         {"[[.5.]]1", "51"},
                                         {"[![:digit:]]", "x"}}) {
    ASSERT_TRUE(proxy_matches(c.pattern, c.number)) << c.pattern;
    EXPECT_TRUE(DIDPatternsOverlap(c.pattern, exactly(c.number))) << c.pattern;
  }
}

TEST(DIDMatch, OverlapOfTwoPatterns) {
  struct Case {
    std::string a, b;
    bool overlap;
  };
  const std::vector<Case> cases = {
      {"*", "5551234", true},       {"5*", "5551234", true},
      {"?551234", "5551234", true}, {"[5]551234", "5551234", true},
      {"5551234", "555*", true},    {"[!5]551234", "5551234", false},
      {"6*", "5551234", false},     {"555?", "5551234", false},
      {"555*4", "5551234", true},   {"555*5", "5551234", false},
      {"*4", "*5", false},          {"*4", "5*", true},
      {"5*6", "*56*", true},        {"?", "??", false},
      {"?*", "??", true},           {"[0-4]*", "[5-9]*", false},
      {"[0-5]*", "[5-9]*", true},   {"0049*", "0033*", false},
      {"5551234", "5551234", true}, {"5551234", "5551235", false},
      {"5\\", "*", false},          {"[5", "\\[5", true},
      {"[5", "5", false},           {"*1*2*", "*2*1*", true},
      {"1*1", "1", false},          {"1*1", "11", true},
      {"[[:digit:]]", "5", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DIDPatternsOverlap(c.a, c.b), c.overlap) << c.a << " / " << c.b;
    EXPECT_EQ(DIDPatternsOverlap(c.b, c.a), c.overlap) << c.b << " / " << c.a;
  }
}

// Every pattern of up to three pieces against every other, decided against
// the proxy's own matcher over every number of up to six characters from an
// alphabet that tells the pieces apart. Two patterns of three pieces that
// overlap share a number of at most six characters.
constexpr size_t kNumbers = 3 + 9 + 27 + 81 + 243 + 729;

struct Enumerated {
  std::vector<std::string> patterns;
  std::vector<std::bitset<kNumbers>> matched;  // per pattern, per number
};

Enumerated enumerate() {
  const std::vector<std::string> pieces = {"5", "6", "*", "?", "[56]", "[!5]", "[6-7]", "\\5"};
  Enumerated e;
  std::vector<std::string> level = {""};
  for (int size = 1; size <= 3; ++size) {
    std::vector<std::string> next;
    for (const std::string& p : level)
      for (const std::string& piece : pieces) next.push_back(p + piece);
    e.patterns.insert(e.patterns.end(), next.begin(), next.end());
    level = next;
  }
  std::vector<std::string> numbers = {""}, grown = {""};
  for (int size = 1; size <= 6; ++size) {
    std::vector<std::string> longer;
    for (const std::string& n : grown)
      for (char c : {'5', '6', '7'}) longer.push_back(n + c);
    numbers.insert(numbers.end(), longer.begin(), longer.end());
    grown = longer;
  }
  numbers.erase(numbers.begin());  // the proxy refuses an empty number
  for (const std::string& p : e.patterns) {
    std::bitset<kNumbers> row;
    for (size_t k = 0; k < numbers.size(); ++k) row[k] = proxy_matches(p, numbers[k]);
    e.matched.push_back(row);
  }
  return e;
}

TEST(DIDMatch, OverlapAgreesWithTheProxyOnEveryPairOfShortPatterns) {
  const Enumerated e = enumerate();
  ASSERT_EQ(e.patterns.size(), 8u + 64u + 512u);
  std::vector<DIDGlob> globs;
  for (const std::string& p : e.patterns) globs.push_back(ParseDIDGlob(p));
  size_t disagreements = 0, overlapping = 0;
  for (size_t i = 0; i < e.patterns.size(); ++i) {
    for (size_t j = i; j < e.patterns.size(); ++j) {
      bool expected = (e.matched[i] & e.matched[j]).any();
      overlapping += expected;
      if (DIDPatternsOverlap(globs[i], globs[j]) != expected && ++disagreements <= 10)
        ADD_FAILURE() << e.patterns[i] << " / " << e.patterns[j] << " overlap: " << expected;
    }
  }
  EXPECT_EQ(disagreements, 0u);
  EXPECT_GT(overlapping, 1000u);
}

TEST(DIDMatch, IndexFindsWhatTryingEveryPatternFinds) {
  const Enumerated e = enumerate();
  // Indexed: every third pattern, and a few with longer literal prefixes.
  std::vector<std::string> indexed;
  for (size_t k = 0; k < e.patterns.size(); k += 3) indexed.push_back(e.patterns[k]);
  for (std::string p : {"5555*", "555[67]", "5565", "55*", "6?5", "\\5\\5"}) indexed.push_back(p);
  const DIDPatternIndex index(indexed);
  std::vector<std::string> queries = e.patterns;
  for (std::string p : {"5555", "55556", "555", "5557", "556", "6", "66666", "5\\", "7*"}) queries.push_back(p);
  auto even = [](size_t k) { return k % 2 == 0; };
  size_t found = 0;
  for (const std::string& q : queries) {
    bool expected = false, expected_even = false;
    for (size_t k = 0; k < indexed.size(); ++k) {
      bool overlap = DIDPatternsOverlap(q, indexed[k]);
      expected = expected || overlap;
      expected_even = expected_even || (overlap && even(k));
    }
    found += expected;
    EXPECT_EQ(index.Overlaps(q), expected) << q;
    EXPECT_EQ(index.Overlaps(q, even), expected_even) << q << " (even positions only)";
  }
  EXPECT_GT(found, 100u);
  EXPECT_LT(found, queries.size());
  EXPECT_FALSE(DIDPatternIndex({}).Overlaps("*"));
}

TEST(DIDMatch, TheMoreSpecificPatternGetsTheLowerPriority) {
  // From the most specific to the least.
  const std::vector<std::string> ranked = {
      "5551234",    // exact
      "5551235",    // exact: equally specific, by text
      "5551[23]4",  // literal prefix of 4
      "555?1234",   // prefix 3, one wildcard, no star
      "555*",       // prefix 3, one wildcard
      "555*4*",     // prefix 3, two wildcards
      "55*",        // prefix 2
      "5*",         // prefix 1
      "?551234",    // prefix 0, one wildcard, no star
      "[5]551234",  // as specific, by text
      "*1234",      // prefix 0, a star, more literals
      "*",          // prefix 0, a star
  };
  for (size_t i = 0; i < ranked.size(); ++i)
    for (size_t j = 0; j < ranked.size(); ++j)
      EXPECT_EQ(MoreSpecificDIDPattern(ranked[i], ranked[j]), i < j) << ranked[i] << " / " << ranked[j];

  // Whatever the stored order, each pattern keeps its priority.
  std::vector<std::string> stored = ranked;
  std::reverse(stored.begin(), stored.end());
  std::swap(stored[2], stored[7]);
  const std::vector<int> priorities = DIDRoutePriorities(stored);
  for (size_t k = 0; k < stored.size(); ++k) {
    size_t rank = std::find(ranked.begin(), ranked.end(), stored[k]) - ranked.begin();
    EXPECT_EQ(priorities[k], static_cast<int>(rank) + 1) << stored[k];
  }
  EXPECT_EQ(DIDRoutePriorities({"5*", "*", "5*"}), (std::vector<int>{1, 2, 1}));
  EXPECT_TRUE(DIDRoutePriorities({}).empty());
}

}  // namespace
}  // namespace vo
