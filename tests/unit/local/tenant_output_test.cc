// The readers of a tenant container's output over hostile answers: nesting far
// past the limit, values of the wrong shape, huge texts, bytes that are not
// UTF-8. Each reader gives what it gives for no answer and never recurses as
// deep as the tenant nested.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json_depth.h"
#include "local/tenant_output.h"

namespace vo {
namespace {

using json = nlohmann::json;

// Nested empty arrays, e.g. depth 3 gives [[[]]].
std::string arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
// Nested objects keyed a around the number 1, e.g. depth 2 gives {"a":{"a":1}}.
std::string objects(size_t depth) {
  std::string text;
  for (size_t k = 0; k < depth; ++k) text += R"({"a":)";
  text += "1";
  return text + std::string(depth, '}');
}

// Wraps text as the output of a run with code 0 and no error.
ExecResult prints(std::string out) { return {0, std::move(out), std::nullopt}; }

// Deep enough that every answer built with it must be refused by the depth limit rather than
// recursed into.
const size_t kDeep = 400000;

TEST(TenantOutput, ProvisionLookUpsTakeScalarIdsAndCountEveryOtherShapeAsMissing) {
  struct Case {
    std::string answer;
    std::optional<std::string> id;
    bool wrong_shape;
  };
  // Scalars print as text: a large number in exponent form, e.g. 12345678 gives 1.2345678e+07, and
  // null as <nil>. A missing key, an empty list, a non-array top level or a non-object first
  // element give no id without counting as a wrong shape. An array or object value is a wrong
  // shape.
  const std::vector<Case> cases = {
      {R"([{"host_id":7,"label":"Default"}])", "7", false},
      {R"([{"host_id":12345678}])", "1.2345678e+07", false},
      {R"([{"host_id":"h-1"}])", "h-1", false},
      {R"([{"host_id":true}])", "true", false},
      {R"([{"host_id":null}])", "<nil>", false},
      {R"([{"label":"Default"}])", std::nullopt, false},
      {R"([])", std::nullopt, false},
      {R"({"host_id":7})", std::nullopt, false},
      {R"([7])", std::nullopt, false},
      {R"("host_id")", std::nullopt, false},
      {R"([{"host_id":[7]}])", std::nullopt, true},
      {R"([{"host_id":{"id":7}}])", std::nullopt, true},
      // Within the limit, a nested member is decoded but never printed.
      {R"([{"host_id":)" + arrays(kMaxJsonDepth - 2) + "}]", std::nullopt, true},
      {R"([{"host_id":)" + objects(kMaxJsonDepth - 2) + "}]", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 60));
    std::optional<json> answer = ProvisionLookUpAnswer(c.answer);
    // Every answer here is valid JSON within the limit, so decoding must succeed before the id is
    // looked up.
    ASSERT_TRUE(answer);
    ProvisionId id = ProvisionLookUpId(*answer, "host_id");
    EXPECT_EQ(id.text, c.id);
    EXPECT_EQ(id.wrong_shape, c.wrong_shape);
  }
}

TEST(TenantOutput, ProvisionAnswersTooDeepOrNotJsonDoNotDecode) {
  // Refused are nesting too deep at the top or inside a member, an unclosed run of brackets, and
  // text that is not JSON. So are the empty string, a string value that is not UTF-8, and valid
  // JSON followed by a NUL and trailing bytes.
  const std::vector<std::string> answers = {
      arrays(kDeep),
      R"([{"host_id":)" + arrays(kDeep) + "}]",
      R"([{"host_id":)" + objects(kDeep) + "}]",
      std::string(kDeep, '['),
      "<html>",
      "",
      "[{\"host_id\":\"\xff\xfe\"}]",
      std::string("[{\"host_id\":7}]\0junk", 20),
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.substr(0, 60));
    EXPECT_FALSE(ProvisionLookUpAnswer(a));
  }
  // The deepest answer the limit lets through still decodes.
  EXPECT_TRUE(ProvisionLookUpAnswer(arrays(kMaxJsonDepth)));
}

TEST(TenantOutput, UsageRepliesOfAnyShapeGiveNothingButTheirSeconds) {
  // Seconds are summed over the licenses, e.g. 59 + 61 = 120, and null or an empty object counts
  // as 0. The arrays at kMaxJsonDepth - 3 bring the whole reply exactly to the limit, so it
  // decodes and fails only on shape. Deep, misnested, non-numeric, non-UTF-8 and megabyte-long
  // replies, and bytes after a NUL, give no answer.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {R"({"licenses":[{"used_seconds":59},{"used_seconds":61}]})", 120},
      {"null", 0},
      {R"({})", 0},
      {arrays(kDeep), std::nullopt},
      {R"({"licenses":)" + arrays(kDeep) + "}", std::nullopt},
      {R"({"licenses":[{"used_seconds":)" + objects(kDeep) + "}]}", std::nullopt},
      {R"({"licenses":[{"used_seconds":)" + arrays(kMaxJsonDepth - 3) + "}]}", std::nullopt},
      {R"({"licenses":[[{"used_seconds":60}]]})", std::nullopt},
      {R"({"licenses":[{"used_seconds":{"n":60}}]})", std::nullopt},
      {"{\"licenses\":[{\"used_seconds\":60,\"note\":\"\xc3\x28\"}]}", std::nullopt},
      {std::string(1 << 20, ' ') + "7", std::nullopt},
      {std::string(R"({"licenses":[{"used_seconds":60}]})") + '\0' + "]", std::nullopt},
  };
  for (const auto& [reply, used] : cases) {
    SCOPED_TRACE(reply.substr(0, 60));
    EXPECT_EQ(TenantUsedSeconds(reply), used);
    // The minutes fact is whole minutes rounded down, 0 without an answer, e.g. 120 seconds give 2
    // and 119 would give 1.
    EXPECT_EQ(TenantMinutesFact(prints(reply)), used.value_or(0) / 60);
  }
}

TEST(TenantOutput, TextFactsThatAreHugeOrNotUtf8AreMissing) {
  // A text fact is the output unchanged when it is valid UTF-8 of at most kMaxTenantTextFact
  // bytes; one byte more or any malformed sequence gives the empty string, and bracket text is
  // kept as plain text, not parsed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Acme Corp", "Acme Corp"},
      {"Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9e", "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9e"},
      {std::string(kMaxTenantTextFact, 'a'), std::string(kMaxTenantTextFact, 'a')},
      {std::string(kMaxTenantTextFact + 1, 'a'), ""},
      {std::string(1 << 20, 'a'), ""},
      {"Acme \xff", ""},
      {"\xc0\xaf", ""},                                                // overlong "/"
      {"\xed\xa0\x80", ""},                                            // a surrogate
      {"\xf4\x90\x80\x80", ""},                                        // above U+10FFFF
      {"Acme \xe2\x82", ""},                                           // cut short
      {arrays(kDeep).substr(0, 4000), arrays(kDeep).substr(0, 4000)},  // only a text
  };
  for (const auto& [out, fact] : cases) {
    SCOPED_TRACE(out.substr(0, 60));
    EXPECT_EQ(TenantTextFact(prints(out)), fact);
  }
  // Output that came with an error gives no text even when it reads well.
  EXPECT_EQ(TenantTextFact({0, "Acme", NewError("trelk: warning")}), "");
}

TEST(TenantOutput, NumberFactsAndTheAuthenticationFileReadOnlyTheirOwnForm) {
  // Only a bare decimal int64 counts. A trailing newline, a leading space, one past INT64_MAX,
  // stray bytes or a megabyte of nines all give 0.
  const std::vector<std::pair<std::string, int64_t>> numbers = {{"12", 12},
                                                                {"-3", -3},
                                                                {"12\n", 0},
                                                                {" 12", 0},
                                                                {"9223372036854775808", 0},
                                                                {arrays(kDeep), 0},
                                                                {"1\xff", 0},
                                                                {std::string(1 << 20, '9'), 0}};
  for (const auto& [out, n] : numbers) {
    SCOPED_TRACE(out.substr(0, 60));
    EXPECT_EQ(TenantNumberFact(prints(out)), n);
  }
  // Lines are compared after trimming, so "  local " counts. A line with other bytes ahead of
  // local does not, and a megabyte of empty lines still lets the last line be found.
  EXPECT_TRUE(TenantNamesLocalAuth("radius\n  local \n"));
  EXPECT_FALSE(TenantNamesLocalAuth(""));
  EXPECT_FALSE(TenantNamesLocalAuth("\xff\xfelocal\n" + arrays(kDeep)));
  EXPECT_TRUE(TenantNamesLocalAuth(std::string(1 << 20, '\n') + "local"));
}

TEST(TenantOutput, TheShellRunSplitsOnlyWhatHoldsOneMarkerPerCommand) {
  const std::string m = "vo-fact-x";
  // Each command is expected to close its standard output with a marker line carrying its exit
  // code, and its standard error with a bare marker line; here two commands are expected.
  auto split = [&](const std::string& out, const std::string& err) { return SplitBatchOutput(out, err, m, 2); };
  // Outputs come back trimmed, so Acme with its trailing blank line and 12 are read as they are.
  auto both = split("Acme\n\n" + m + " 0\n12\n" + m + " 0\n", "\n" + m + "\n\n" + m + "\n");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]->output, "Acme");
  EXPECT_EQ(both[1]->output, "12");
  // A command that forged a marker line of its own makes the run untold.
  EXPECT_TRUE(split("\n" + m + " 0\n\n" + m + " 0\n\n" + m + " 0\n", "\n" + m + "\n\n" + m + "\n").empty());
  // A code of 99999999999 empties the result just as a forged marker does.
  EXPECT_TRUE(split("\n" + m + " 99999999999\n\n" + m + " 0\n", "\n" + m + "\n\n" + m + "\n").empty());
  // Output with no markers at all gives nothing.
  EXPECT_TRUE(split(arrays(kDeep), "").empty());
  // The first command wrote warn to standard error and the second ended with 127, so both slots
  // exist but neither holds an output.
  auto untold = split("x\n" + m + " 0\n\n" + m + " 127\n", "warn\n" + m + "\n\n" + m + "\n");
  ASSERT_EQ(untold.size(), 2u);
  EXPECT_FALSE(untold[0]);
  EXPECT_FALSE(untold[1]);
}

TEST(TenantOutput, AShellRunEndedPartWayTellsTheCommandsThatEndedBeforeIt) {
  const std::string m = "vo-fact-x";
  const std::string two_out = "Acme\n\n" + m + " 0\n12\n" + m + " 0\n", two_err = "\n" + m + "\n\n" + m + "\n";
  struct Case {
    const char* what;
    std::string out, err;
    std::vector<std::optional<std::string>> outputs;  // nothing: a command the run does not tell
  };
  // Splitting keeps the commands before the first one whose markers are incomplete and drops that
  // one and the rest. The result is shorter than the count asked for whenever a command did not
  // end.
  const std::vector<Case> cases = {
      {"every command ended", two_out, two_err, {"Acme", "12"}},
      {"the second never ended", "Acme\n\n" + m + " 0\npartial", "\n" + m + "\n", {"Acme"}},
      {"its code line cut", "Acme\n\n" + m + " 0\n12\n" + m + " 0", two_err, {"Acme"}},
      {"its error marker missing", two_out, "\n" + m + "\n", {"Acme"}},
      {"the first wrote to standard error", "x\n" + m + " 0\n", "warn\n" + m + "\n", {std::nullopt}},
      {"nothing ended", "partial", "", {}},
      {"a code that is no number", "\n" + m + " many\n", "\n" + m + "\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Three commands are asked for, more than any of these runs ended, so no run here is complete.
    auto split = SplitEndedBatchOutput(c.out, c.err, m, 3);
    ASSERT_EQ(split.size(), c.outputs.size());
    for (size_t k = 0; k < split.size(); ++k) {
      ASSERT_EQ(split[k].has_value(), c.outputs[k].has_value()) << k;
      if (split[k]) {
        EXPECT_EQ(split[k]->output, *c.outputs[k]);
      }
    }
  }
  // The whole run's split still wants exactly one marker pair per command.
  EXPECT_TRUE(SplitBatchOutput(two_out, two_err, m, 3).empty());
  // The full split wants the exact count of marker pairs: three asked of a two-command run gives
  // nothing, two gives both.
  EXPECT_EQ(SplitBatchOutput(two_out, two_err, m, 2).size(), 2u);
}

}  // namespace
}  // namespace vo
