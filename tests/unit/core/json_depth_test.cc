// The nesting limit of JSON read from outside.
#include <string>

#include <gtest/gtest.h>

#include "core/json_depth.h"

namespace vo {
namespace {

TEST(JsonDepth, FindsTheBracketThatOpensOneLevelPastTheLimit) {
  const size_t limit = kMaxJsonDepth;
  struct Case {
    std::string text;
    std::optional<size_t> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"not json at all", std::nullopt},
      {std::string(limit, '['), std::nullopt},
      {std::string(limit + 1, '['), limit},
      {std::string(limit, '{') + "[", limit},
      // Closed levels do not count; a stray closer does not go below zero.
      {"]]]" + std::string(limit, '[') + std::string(limit, ']') + std::string(limit, '['), std::nullopt},
      // Brackets inside texts are not levels, escaped quotes do not end a text.
      {"[\"" + std::string(2 * limit, '[') + "\\\"" + std::string(limit, '{') + "\"]", std::nullopt},
      {"\"\\\\\"" + std::string(limit + 1, '['), 4 + limit},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonTooDeepAt(c.text), c.want) << c.text.substr(0, 20);
}

}  // namespace
}  // namespace vo
