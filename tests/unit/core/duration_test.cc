/*
 * Tests ParseDuration, which reads signed decimal numbers followed by unit suffixes into a
 * Duration or returns an error whose message starts with "time:", and DurationText, which writes a
 * Duration back as text. Each parse case checks both the value and whether an error was returned.
 * The last test writes parsed texts back to check that the two functions agree.
 */
#include "core/duration.h"

#include <gtest/gtest.h>

namespace vo {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Units add up, so a repeated unit counts twice ("1h1h" is two hours), and a bare zero is the only
// number accepted without a unit; a fraction may omit either side of the point.
TEST(ParseDuration, ReadsNumbersWithUnitsSignsAndFractions) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"35s", seconds(35)},
      {"1m", minutes(1)},
      {"1h30m20s", hours(1) + minutes(30) + seconds(20)},
      {"0", Duration(0)},
      {"+0", Duration(0)},
      {"-0", Duration(0)},
      {"0s", Duration(0)},
      {"-5s", seconds(-5)},
      {"+5s", seconds(5)},
      {"1.5h", minutes(90)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"10ns", nanoseconds(10)},
      {"7us", microseconds(7)},
      {"250ms", milliseconds(250)},
      {"1h1h", hours(2)},
      {"2m3s4ms", minutes(2) + seconds(3) + milliseconds(4)},
      {"0.000000001s", nanoseconds(1)},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
  };
  for (const auto& c : cases) {
    auto [d, err] = ParseDuration(c.text);
    EXPECT_FALSE(err) << c.text << ": " << ToText(err);
    EXPECT_EQ(d, c.want) << c.text;
  }
}

// A refused text always comes with a zero Duration, and the message quotes the text with control
// and invalid bytes shown as escapes.
TEST(ParseDuration, RefusesMalformedTextsWithTheReadersMessage) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1m2", "time: missing unit in duration \"1m2\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"s1", "time: invalid duration \"s1\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      {std::string("1\x01s"), "time: unknown unit \"\\x01s\" in duration \"1\\x01s\""},
      {"\xff", "time: invalid duration \"\\xff\""},
      // The text is quoted into the message, never read as its format.
      {"1%d%s", "time: unknown unit \"%d%s\" in duration \"1%d%s\""},
      {"%.99999999999f", "time: invalid duration \"%.99999999999f\""},
      {"1%v", "time: unknown unit \"%v\" in duration \"1%v\""},
  };
  for (const auto& c : cases) {
    auto [d, err] = ParseDuration(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err->message(), c.want);
    EXPECT_EQ(d.count(), 0);
  }
}

// Hours and minutes bring along the smaller components even when those are zero ("1m0s"); a value
// below one second uses ms, µs (written as UTF-8 bytes) or ns.
TEST(DurationText, WritesTheShortestFormThatReadsBack) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {minutes(1), "1m0s"},
      {hours(1) + minutes(30) + seconds(20), "1h30m20s"},
      {seconds(35), "35s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(250), "250ms"},
      {nanoseconds(10), "10ns"},
      {microseconds(7), "7\xc2\xb5s"},
      {seconds(-90), "-1m30s"},
      {hours(50), "50h0m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.want);
  // Each of these texts is already in the written form, so parsing and writing it again must
  // return the same text.
  for (const char* text : {"1h30m20s", "1.5s", "250ms", "-1m30s"}) {
    EXPECT_EQ(DurationText(ParseDuration(text).first), text);
  }
}

}  // namespace
}  // namespace vo
