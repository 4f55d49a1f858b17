/*
 * Tests ParseCommandLine, which turns an argument list into a CommandLine struct or an error whose
 * message follows a flag parser's wording, together with ReadCSVRecord, which reads the values of
 * --key-add, and UsageText. Long flags take values after "=" or in the next argument, short
 * switches can be grouped, and "--" ends option parsing. The helpers parsed and parse_error call
 * ParseCommandLine once per argument list.
 */
#include "core/options.h"

#include <gtest/gtest.h>

namespace vo {
namespace {

using Args = std::vector<std::string>;
using List = std::vector<std::string>;

// A parse error is reported as a test failure, but the struct is still returned so the calling
// test goes on.
CommandLine parsed(const Args& args) {
  auto [cl, err] = ParseCommandLine(args);
  EXPECT_FALSE(err) << ToText(err);
  return cl;
}

// A successful parse gives "<no error>", so an argument list that is wrongly accepted shows up as
// a message mismatch.
std::string parse_error(const Args& args) {
  auto [cl, err] = ParseCommandLine(args);
  return err ? err->message() : "<no error>";
}

TEST(ParseCommandLine, DefaultsWithoutArguments) {
  CommandLine cl = parsed({});
  EXPECT_FALSE(cl.help);
  EXPECT_FALSE(cl.debug);
  EXPECT_EQ(cl.reset_password, "");
  // The scan interval defaults to one minute.
  EXPECT_EQ(cl.scan, std::chrono::minutes(1));
  EXPECT_TRUE(cl.key_add.empty());
  EXPECT_EQ(cl.key_del, "");
  EXPECT_FALSE(cl.key_list);
  EXPECT_EQ(cl.resource_available, "");
  EXPECT_TRUE(cl.positionals.empty());
}

TEST(ParseCommandLine, LongAndShortFormsWithValuesAttachedOrFollowing) {
  CommandLine cl = parsed({"--debug", "--scan=35s", "--key-del", "k1", "--resource-available=cpu", "--key-list"});
  EXPECT_TRUE(cl.debug);
  EXPECT_EQ(cl.scan, std::chrono::seconds(35));
  EXPECT_EQ(cl.key_del, "k1");
  EXPECT_EQ(cl.resource_available, "cpu");
  EXPECT_TRUE(cl.key_list);

  cl = parsed({"--scan", "1h30m20s", "-d"});
  EXPECT_EQ(cl.scan, std::chrono::hours(1) + std::chrono::minutes(30) + std::chrono::seconds(20));
  EXPECT_TRUE(cl.debug);

  // Grouped short switches each apply, so "-dh" sets both debug and help.
  cl = parsed({"-dh"});
  EXPECT_TRUE(cl.debug);
  EXPECT_TRUE(cl.help);

  // Switches accept an attached boolean, and "0" reads as false.
  cl = parsed({"-h=false", "--debug=true", "--key-list=0"});
  EXPECT_FALSE(cl.help);
  EXPECT_TRUE(cl.debug);
  EXPECT_FALSE(cl.key_list);
}

// A switch never takes the next argument as its value, so "false" becomes a positional argument.
TEST(ParseCommandLine, SwitchesTakeNoSeparateValue) {
  CommandLine cl = parsed({"--debug", "false", "db"});
  EXPECT_TRUE(cl.debug);
  EXPECT_EQ(cl.positionals, (List{"false", "db"}));
}

// The value is optional: a bare flag gives the default "username", a following argument is not
// taken as the value, and "=" with nothing after it sets an empty name.
TEST(ParseCommandLine, ResetPasswordValueOnlyAttached) {
  EXPECT_EQ(parsed({"--reset-password=alice"}).reset_password, "alice");
  EXPECT_EQ(parsed({"--reset-password"}).reset_password, "username");

  CommandLine cl = parsed({"--reset-password", "alice"});
  EXPECT_EQ(cl.reset_password, "username");
  EXPECT_EQ(cl.positionals, (List{"alice"}));

  EXPECT_EQ(parsed({"--reset-password="}).reset_password, "");
}

// After "--" every argument is positional, so the invalid "--scan=abc" is never parsed and scan
// keeps its default.
TEST(ParseCommandLine, PositionalsMixedWithOptionsAndAfterDoubleDash) {
  CommandLine cl = parsed({"first.db", "-d", "second", "--key-del=x", "--", "--scan=abc", "-q"});
  EXPECT_EQ(cl.positionals, (List{"first.db", "second", "--scan=abc", "-q"}));
  EXPECT_TRUE(cl.debug);
  EXPECT_EQ(cl.scan, std::chrono::minutes(1));

  // A lone "-" and an empty argument are positional arguments.
  EXPECT_EQ(parsed({"-", ""}).positionals, (List{"-", ""}));
}

// Each value is read as one CSV record and repeated flags append their fields; blanks around a
// field are kept, trailing commas give empty fields, and an empty value adds no field.
TEST(ParseCommandLine, KeyAddReadsCsvAndAppendsRepeatedValues) {
  EXPECT_EQ(parsed({"--key-add=name,key,1"}).key_add, (List{"name", "key", "1"}));
  EXPECT_EQ(parsed({"--key-add", "a,b", "--key-add=3"}).key_add, (List{"a", "b", "3"}));
  EXPECT_EQ(parsed({"--key-add=\"my, key\",\"a \"\"b\"\"\",2"}).key_add, (List{"my, key", "a \"b\"", "2"}));
  EXPECT_EQ(parsed({"--key-add= n ,k,1"}).key_add, (List{" n ", "k", "1"}));
  EXPECT_EQ(parsed({"--key-add=a,,"}).key_add, (List{"a", "", ""}));
  EXPECT_TRUE(parsed({"--key-add="}).key_add.empty());
  // Only the first record of a value counts.
  EXPECT_EQ(parsed({"--key-add=a,b,c\nd,e"}).key_add, (List{"a", "b", "c"}));
}

// Leading blank lines are skipped and a closing CRLF ends the record; input made only of blank
// lines gives the error "EOF".
TEST(ReadCSVRecord, QuotedFieldsOverLinesAndErrors) {
  EXPECT_EQ(ReadCSVRecord("\"a\nb\",c").first, (List{"a\nb", "c"}));
  EXPECT_EQ(ReadCSVRecord("\n\na,b\r\n").first, (List{"a", "b"}));

  struct Case {
    const char* text;
    const char* want;
  } errors[] = {
      {"a\"b", "parse error on line 1, column 2: bare \" in non-quoted-field"},
      {"a,\"b", "parse error on line 1, column 5: extraneous or missing \" in quoted-field"},
      {"\"a\"b", "parse error on line 1, column 3: extraneous or missing \" in quoted-field"},
      {"\"a\nb", "record on line 1; parse error on line 2, column 2: extraneous or missing \" in quoted-field"},
      {"\n", "EOF"},
  };
  for (const auto& c : errors) {
    auto [fields, err] = ReadCSVRecord(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err->message(), c.want);
  }
}

// Long flags must match in full, an unknown letter is reported by itself even inside a group, and
// errors in a value are wrapped with the value and the flag's name.
TEST(ParseCommandLine, ErrorsCarryTheParsersMessage) {
  struct Case {
    Args args;
    const char* want;
  } cases[] = {
      {{"--x"}, "unknown flag: --x"},
      {{"--x=1"}, "unknown flag: --x"},
      {{"--deb"}, "unknown flag: --deb"},  // no abbreviations
      {{"--key"}, "unknown flag: --key"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-dx"}, "unknown shorthand flag: 'x' in -x"},
      {{"---debug"}, "bad flag syntax: ---debug"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--scan"}, "flag needs an argument: --scan"},
      {{"--key-del"}, "flag needs an argument: --key-del"},
      {{"--scan=abc"}, "invalid argument \"abc\" for \"--scan\" flag: time: invalid duration \"abc\""},
      {{"--scan", "10"}, "invalid argument \"10\" for \"--scan\" flag: time: missing unit in duration \"10\""},
      {{"--scan="}, "invalid argument \"\" for \"--scan\" flag: time: invalid duration \"\""},
      {{"--scan=0"}, "invalid argument \"0\" for \"--scan\" flag: the interval must be greater than zero"},
      {{"--scan=-5s"}, "invalid argument \"-5s\" for \"--scan\" flag: the interval must be greater than zero"},
      {{"--debug=yes"},
       "invalid argument \"yes\" for \"-d, --debug\" flag: strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {{"--key-list="},
       "invalid argument \"\" for \"--key-list\" flag: strconv.ParseBool: parsing \"\": invalid syntax"},
      {{"--key-add=a\"b"},
       "invalid argument \"a\\\"b\" for \"--key-add\" flag: parse error on line 1, column 2: bare \" in "
       "non-quoted-field"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.args), c.want) << c.args[0];
}

// Parsing stops at the unknown flag, so the later --debug is never applied.
TEST(ParseCommandLine, StopsAtTheFirstError) {
  auto [cl, err] = ParseCommandLine({"db", "--x", "--debug"});
  ASSERT_TRUE(err);
  EXPECT_FALSE(cl.debug);
}

// Pads the left text with blanks to 45 characters, then adds the right text and a line feed, as in
// the usage listing.
std::string line(const std::string& left, const std::string& right) {
  return left + std::string(45 - left.size(), ' ') + right + "\n";
}

// Options are listed in alphabetical order by long name with their value types; the optional value
// of --reset-password appears in brackets, and the default scan interval appears in its written
// form, 1m0s.
TEST(UsageText, ListsTheOptionsAlphabeticallyWithTypesAndDefaults) {
  std::string want =
      "Usage: ./vo-didize [options] [<database_filespec>]\n\nOptions:\n" +
      line("  -d, --debug", "run in the debug mode") + line("  -h, --help", "show help") +
      line("      --key-add strings", "<name,key,role> add a key") +
      line("      --key-del string", "<name> delete a key") + line("      --key-list", "list all API keys") +
      line("      --reset-password string[=\"username\"]", "generate a new password for the user") +
      line("      --resource-available string", "get available resource: cpu, mem, storage") +
      line("      --scan duration", "scan containers interval. Examples: 35s, 1m, 1h30m20s (default 1m0s)");
  EXPECT_EQ(UsageText("./vo-didize"), want);
}

}  // namespace
}  // namespace vo
