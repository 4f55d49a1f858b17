// The nesting limit of JSON read from outside.
#include <string>

#include <gtest/gtest.h>

#include "core/error.h"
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

TEST(JsonDepth, ParsingRefusesDeeperTextBeforeItIsParsed) {
  const size_t limit = kMaxJsonDepth;
  std::string within = "{\"a\":" + std::string(limit - 1, '[') + std::string(limit - 1, ']') + "}";
  EXPECT_TRUE(ParseJsonWithinDepth(within).is_object());
  // 400,000 levels: printing or copying the parsed value would overflow the stack.
  std::string deep = "{\"a\":" + std::string(400000, '[') + std::string(400000, ']') + "}";
  try {
    ParseJsonWithinDepth(deep);
    ADD_FAILURE() << "deep text was parsed";
  } catch (const WrappedError& e) {
    EXPECT_EQ(e.message(), "invalid JSON at byte " + std::to_string(4 + limit) + ": exceeded max depth");
  }
  EXPECT_THROW(ParseJsonWithinDepth("{\"a\":"), nlohmann::json::parse_error);
}

}  // namespace
}  // namespace vo
