// The command line: a small option parser and the program's own options.
//
// The parser reads long options ("--name", "--name=value", "--name value"),
// one-letter short forms ("-d", "-dh", "-s value", "-svalue", "-s=value"),
// "--" as the end of the options, and positional arguments mixed with the
// options. Long names must be written in full. A switch takes no separate
// value (only "--name=true|false" and the like); an option with a value for
// when it stands alone ("--reset-password" means "username") takes its value
// only attached with "=". A list option reads each value as one CSV record
// and appends its fields to the list of the earlier ones.
//
// Parse errors, as the parser's message:
//   unknown flag: --%s
//   unknown shorthand flag: '%c' in -%s
//   flag needs an argument: --%s        ('%c' in -%s for a short form)
//   bad flag syntax: %s
//   invalid argument %q for "%s" flag: %v   (the option as "-d, --debug" or "--scan")
//
// Thread-safe: values only.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/duration.h"
#include "core/error.h"

namespace vo {

class OptionSet {
 public:
  // A switch: no value, or "true"/"false" (and 1, t, T, TRUE, True, 0, f, F,
  // FALSE, False) attached with "=".
  void AddSwitch(std::string name, char short_form, std::string help, bool* target);
  // A text; `alone_value` non-empty makes the option usable without a value,
  // which then may only be attached with "=".
  void AddText(std::string name, std::string help, std::string* target, std::string alone_value = "");
  // A list read as CSV records, appended across repeated options.
  void AddList(std::string name, std::string help, std::vector<std::string>* target);
  // A duration; `positive` refuses zero and negative values.
  void AddDuration(std::string name, std::string help, Duration* target, bool positive);

  // Reads the arguments (without the program name). The positional
  // arguments land in positionals(); on error parsing stops there.
  Error Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& positionals() const { return positionals_; }

  // One line per option in alphabetical order of the long names, the help
  // texts aligned: "  -d, --debug   run in the debug mode".
  std::string Listing() const;

 private:
  enum class Kind { Switch, Text, List, Interval };
  struct Option {
    std::string name;
    char short_form = 0;
    std::string help;
    Kind kind = Kind::Switch;
    void* target = nullptr;
    std::string alone_value;
    bool positive = false;
    std::string default_text;  // shown in the listing when not empty
    bool listed_once = false;  // a list's first value replaces the default
  };

  Option* find_long(std::string_view name);
  Option* find_short(char c);
  Error set(Option& option, const std::string& value);
  static std::string display_name(const Option& option);
  Error parse_long(const std::vector<std::string>& args, size_t* i);
  Error parse_short(const std::vector<std::string>& args, size_t* i);

  std::vector<Option> options_;
  std::vector<std::string> positionals_;
};

// The fields of one CSV record: split at commas, double quotes as in CSV.
// Errors: "parse error on line %d, column %d: bare \" in non-quoted-field",
// "... extraneous or missing \" in quoted-field", "EOF" for a text of empty lines.
std::pair<std::vector<std::string>, Error> ReadCSVRecord(std::string_view text);

// The program's options. A text option whose value is empty counts as not given.
struct CommandLine {
  bool help = false;
  bool debug = false;
  std::string reset_password;
  Duration scan = std::chrono::minutes(1);
  std::vector<std::string> key_add;
  std::string key_del;
  bool key_list = false;
  std::string resource_available;
  // The database file is the first; the others are ignored.
  std::vector<std::string> positionals;
};

// Parses the arguments after the program name.
std::pair<CommandLine, Error> ParseCommandLine(const std::vector<std::string>& args);

// "Usage: <program> [options] [<database_filespec>]", an empty line,
// "Options:" and the option listing.
std::string UsageText(std::string_view program);

}  // namespace vo
