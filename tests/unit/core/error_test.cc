/*
 * Tests NewError, which builds a WrappedError from a printf-like format or from another exception
 * and records the source file and line; Try and Catch, which hand what a body raised to a handler
 * as a WrappedError; and the Format and ToText text forms.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "core/error.h"

namespace vo {
namespace {

TEST(Errors, NewErrorFillsTheFormatAndRecordsItsPlace) {
  WrappedError e = NewError("Unhandled request");
  EXPECT_EQ(e.message(), "Unhandled request");
  EXPECT_STREQ(e.what(), "Unhandled request");
  // Only the file's base name is kept, not its directory.
  EXPECT_EQ(e.filename(), "error_test.cc");
  EXPECT_GT(e.line(), 0);
  // %v writes a vector as its elements separated by blanks, inside brackets.
  EXPECT_EQ(NewError("Tenant %s has %d of %v", "t1", 3, std::vector<int>{1, 2}).message(), "Tenant t1 has 3 of [1 2]");
  EXPECT_EQ(NewError(std::runtime_error("library says no")).message(), "library says no");
}

// A thrown string, a WrappedError and the std::out_of_range from vector::at all reach the handler;
// a body that returns normally does not call it.
TEST(Errors, TryHandsWhateverWasRaisedToCatch) {
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* text;  // nullptr: the handler must not run
  };
  std::vector<Case> cases = {
      {"a text", [] { throw std::string("raised text"); }, "raised text"},
      {"an error value", [] { throw NewError("own error"); }, "own error"},
      {"a bad index",
       [] {
         std::vector<int> v;
         (void)v.at(3);
       },
       nullptr},
      {"normal return", [] {}, nullptr},
  };
  for (auto& c : cases) {
    std::optional<std::string> got;
    Try(c.body).Catch([&](const WrappedError& e) { got = e.message(); });
    // The out_of_range text comes from the standard library, so only the word "vector" is checked,
    // and this case is matched by name before its text field.
    if (std::string(c.name) == "a bad index") {
      ASSERT_TRUE(got) << c.name;
      EXPECT_NE(got->find("vector"), std::string::npos) << *got;
    } else if (c.text) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.text);
    } else {
      EXPECT_FALSE(got) << c.name;
    }
  }
}

// Doubles are written in the shortest %g-like form, switching to an exponent at 1e6 and below
// 1e-4.
TEST(Format, DefaultTextForms) {
  struct Case {
    std::string got, want;
  };
  std::vector<Case> cases = {
      {ToText(2.5), "2.5"},
      {ToText(100.0), "100"},
      {ToText(1e6), "1e+06"},
      {ToText(123456.0), "123456"},
      {ToText(0.0001), "0.0001"},
      {ToText(0.00001), "1e-05"},
      {ToText(-3.25), "-3.25"},
      {ToText(int64_t{-7}), "-7"},
      {ToText(true), "true"},
      {ToText(std::vector<std::string>{"a", "b"}), "[a b]"},
      {ToText(std::vector<int>{}), "[]"},
      {Format("%.2f GB", 3.005), "3.00 GB"},
      {Format("%.2f", 2.0), "2.00"},
      {Format("100%% %s", "x"), "100% x"},
      {Format("%v %v", 1), "1 %!v(MISSING)"},
      {Format("%q", "a\"b"), "\"a\\\"b\""},
      // A precision too long to count is bounded (the buffer cuts the text).
      {Format("%.99999999999f", 1.0).substr(0, 4), "1.00"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace vo
