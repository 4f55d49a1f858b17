/*
 * Checks that TrimSpace strips only leading and trailing ASCII whitespace, and that LowerAscii and
 * EqualIgnoringAsciiCase change or fold only ASCII letters, leaving every other byte as it is.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"

namespace vo {
namespace {

TEST(Text, TrimSpaceRemovesOnlyOuterBlanks) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"", ""},           {" \t\n\v\f\r", ""},        {"  a b  ", "a b"},
      {"\r\nx\r\n", "x"}, {"\xc2\xa0x", "\xc2\xa0x"},  // only ASCII blanks
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
}

TEST(Text, LowerAsciiAndCaseBlindCompareTouchOnlyAsciiLetters) {
  EXPECT_EQ(LowerAscii("Upgrade, WebSocket 1-Z\xc3\x84"), "upgrade, websocket 1-z\xc3\x84");
  EXPECT_TRUE(EqualIgnoringAsciiCase("Container_Name", "container_name"));
  // Texts of different lengths compare unequal even when one is a prefix of the other.
  EXPECT_FALSE(EqualIgnoringAsciiCase("name", "names"));
  EXPECT_FALSE(EqualIgnoringAsciiCase("\xc3\x84", "\xc3\xa4"));
}

}  // namespace
}  // namespace vo
