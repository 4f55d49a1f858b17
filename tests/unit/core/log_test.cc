/*
 * Tests the structured logger (log::Info, Warn and Error), which writes one JSON object per line,
 * and the debug logger (log::Debug and DebugAlways), which writes date-prefixed text lines gated
 * by the global flag log::debug. Output is read back line by line through Capture. Zone switches
 * the process time zone for the offset checks and restores it afterwards. Tests that set
 * log::debug reset it to false before they end, so later tests start from the default.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"

namespace vo {
namespace {

using testing::Capture;

// Sets TZ for the test's duration.
class Zone {
 public:
  // Saves any previous TZ so that the destructor can restore it exactly.
  explicit Zone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // The text is copied, because the pointer from getenv may be overwritten by the setenv that
    // follows.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // tzset makes localtime read the new TZ value.
    tzset();
  }
  ~Zone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      // With no earlier TZ the variable is removed, not left empty, so the default zone comes
      // back.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Every record starts with time, level and msg, followed by the attributes in insertion order,
// which ordered_json keeps; a null attribute argument adds nothing, and a missing message is
// written as an empty msg.
TEST(StructuredLog, MembersInOrderThenAttributes) {
  Capture c(true);
  log::Info(ordered_json{{"Git_revision", "abc"}});
  log::Warn(ordered_json{{"category", "user"}, {"tenant", {{"uuid", "u-1"}, {"name", "pbx"}}}, {"n", 3}}, "text");
  log::Error(nullptr);
  auto lines = c.lines();
  ASSERT_EQ(lines.size(), 3u);
  // The time has milliseconds and, after a blank, a signed hours:minutes UTC offset.
  const std::string time_re = R"("time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} [+-]\d\d:\d\d")";
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex("\\{" + time_re + R"(,"level":"INFO","msg":"","Git_revision":"abc"\})")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1],
      std::regex("\\{" + time_re +
                 R"(,"level":"WARN","msg":"text","category":"user","tenant":\{"uuid":"u-1","name":"pbx"\},"n":3\})")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("\\{" + time_re + R"(,"level":"ERROR","msg":""\})"))) << lines[2];
}

// The attribute is appended after the record's own members, so the line holds two time keys.
TEST(StructuredLog, AnAttributeNamedTimeDoesNotReplaceTheRecordsTime) {
  Capture c(true);
  log::Info(ordered_json{{"time", "mine"}});
  auto lines = c.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(R"(\{"time":"\d{4}-[^"]+","level":"INFO","msg":"","time":"mine"\})")))
      << lines[0];
}

// Invalid UTF-8 bytes become U+FFFD (EF BF BD) in both the message and attribute values; the
// literals are split so that \xff does not take b as one more hex digit.
TEST(StructuredLog, InvalidUtf8IsReplacedNotDropped) {
  Capture c(true);
  log::Info(ordered_json{{"name", std::string("a\xff"
                                              "b")}},
            std::string("m\xc3"));
  auto lines = c.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"msg\":\"m\xef\xbf\xbd\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"name\":\"a\xef\xbf\xbd"
                          "b\""),
            std::string::npos)
      << lines[0];
}

TEST(StructuredLog, TimeCarriesMillisecondsAndTheUtcOffset) {
  struct Case {
    const char* tz;
    const char* offset;
  } cases[] = {{"UTC0", "+00:00"}, {"XST-05:30", "+05:30"}, {"XST+03", "-03:00"}};
  for (const auto& c : cases) {
    Zone zone(c.tz);
    std::string t = log::record_time_text();
    ASSERT_TRUE(std::regex_match(t, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} [+-]\d\d:\d\d)"))) << t;
    EXPECT_EQ(t.substr(t.size() - 6), c.offset) << c.tz;
  }
  // The local time, not UTC.
  Zone zone("XST-05:30");
  time_t now = time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char hour[3];
  std::strftime(hour, sizeof hour, "%H", &tm);
  std::string t = log::record_time_text();
  // "YYYY-MM-DDT" is 11 characters long, so the hour starts at index 11.
  std::string before_hour = t.substr(11, 2);
  // At minute 59 the hour may change between the two readings, so a mismatch is allowed then.
  EXPECT_TRUE(before_hour == hour || tm.tm_min == 59) << t;
}

// 8 threads each write 50 records, 400 in all, with a 3000-byte payload; each line must parse as
// JSON and hold the whole payload, which fails if the writes of two threads mix on one line.
TEST(StructuredLog, RecordsOfThreadsNeverInterleave) {
  Capture c(true);
  const std::string payload(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) log::Info(ordered_json{{"thread", t}, {"payload", payload}});
    });
  }
  for (auto& th : threads) th.join();
  auto lines = c.lines();
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& l : lines) {
    auto rec = nlohmann::json::parse(l);
    EXPECT_EQ(rec["payload"], payload);
  }
}

// Debug writes only while log::debug is true, and DebugAlways writes either way; a trailing
// newline in the format still gives one line, since exactly two lines are expected.
TEST(DebugLog, GatedLinesFollowTheFlagWithTheDatePrefix) {
  Capture c(false);
  log::debug = false;
  log::Debug("hidden %d", 1);
  log::DebugAlways("always %s", "shown");
  log::debug = true;
  log::Debug("gated %v\n", 2);
  log::debug = false;
  auto lines = c.lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string prefix = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(prefix + "always shown"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(prefix + "gated 2"))) << lines[1];
}

// A callable passed for %v or %s is called only when the line is written, so built stays 0 after
// the hidden line and reaches 2 after the two written ones.
TEST(DebugLog, AFunctionArgumentIsCalledOnlyWhenTheLineIsWritten) {
  Capture c(false);
  int built = 0;
  auto costly = [&] {
    ++built;
    return std::string("built text");
  };
  log::debug = false;
  log::Debug("hidden %v %d", costly, 1);
  EXPECT_EQ(built, 0);
  log::debug = true;
  log::Debug("shown %v %d", costly, 2);
  log::debug = false;
  log::DebugAlways("always %s", costly);
  EXPECT_EQ(built, 2);
  auto lines = c.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" shown built text 2"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" always built text"), std::string::npos) << lines[1];
}

// Texts a tenant reports (a system name, a serial, a version) that would
// forge a line, colour the terminal or turn the rest of the line around.
TEST(DebugLog, ATenantsTextStaysOnItsLineAndShowsAsWritten) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"Acme Corp", "Acme Corp"},
      {"Acme\n2026/01/01 00:00:00 admin logged in", "Acme\\n2026/01/01 00:00:00 admin logged in"},
      {"QZ-1\r\nforged", "QZ-1\\r\\nforged"},
      {"\x1b[31mred\x1b[0m\x07", "\\x1b[31mred\\x1b[0m\\x07"},
      {"tab\there\x7f\x01", "tab\\there\\x7f\\x01"},
      {"6.2\xe2\x80\xae"
       "1.9",
       "6.2\\u202e1.9"},  // right-to-left override
      {"a\xe2\x80\xaa"
       "b\xe2\x80\xab"
       "c\xe2\x80\xac"
       "d\xe2\x80\xad"
       "e",
       "a\\u202ab\\u202bc\\u202cd\\u202de"},
      {"\xe2\x81\xa6x\xe2\x81\xa7y\xe2\x81\xa8z\xe2\x81\xa9", "\\u2066x\\u2067y\\u2068z\\u2069"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},
      {"c1\xc2\x85\xc2\x9b", "c1\\u0085\\u009b"},  // next line, control sequence introducer
      // Printable text, other scripts and backslashes as they are.
      {"Caf\xc3\xa9 \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xe2\x80\x94 C:\\pbx",
       "Caf\xc3\xa9 \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xe2\x80\x94 C:\\pbx"},
  };
  for (const Case& c : cases) {
    Capture capture(false);
    log::DebugAlways("Container %s reported system name %s", "pbx", c.text);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u) << c.text;
    EXPECT_TRUE(lines[0].ends_with(" Container pbx reported system name " + c.shown)) << lines[0];
  }
}

}  // namespace
}  // namespace vo
