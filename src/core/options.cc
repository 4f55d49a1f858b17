/*
 * Parses the program's command line into a CommandLine and builds its usage listing. An OptionSet
 * keeps one Option per defined option, each pointing at a field of the caller's struct. Parse
 * walks the arguments, sends "--name[=v]" to parse_long and "-abc" clusters to parse_short, and
 * both hand the value they pick to set, which converts it by kind and writes through the pointer.
 * A bare "--" ends option parsing. The Add calls must come before Parse or Listing, and the
 * targets must outlive the set.
 */
#include "core/options.h"

#include <algorithm>
#include <tuple>

#include "core/csv.h"
#include "core/format.h"

namespace vo {

// ---------------------------------------------------------------------------
// CSV

namespace {

// Where a reader of lines that reads "\r\n" as "\n" and drops a carriage
// return ending the text stands after the text's last byte: the line of that
// byte and the column after it. An option's message places an unclosed quote
// there.
std::pair<int, int> end_of_text(std::string_view text) {
  int line_ends = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  size_t last_end = text.rfind('\n');
  std::string_view tail = last_end == std::string_view::npos ? text : text.substr(last_end + 1);
  if (!tail.empty()) return {line_ends + 1, 1 + static_cast<int>(tail.size()) - (tail.back() == '\r' ? 1 : 0)};
  // When the text ends in a newline, the position stays on the line that newline ends. The guard
  // keeps last_end - 1 from wrapping when that newline is the first byte.
  size_t begin = last_end == 0 ? std::string_view::npos : text.rfind('\n', last_end - 1);
  std::string_view last = text.substr(begin == std::string_view::npos ? 0 : begin + 1);
  // A "\r\n" ending counts as a single byte for the column, the same as a plain "\n".
  bool cr_lf = last.size() >= 2 && last[last.size() - 2] == '\r';
  return {line_ends, 1 + static_cast<int>(last.size()) - (cr_lf ? 1 : 0)};
}

// The option's message for a fault of the CSV reader: placed at the closing
// quote rather than the byte after it, at the end of the text for an unclosed
// quote, and naming the record's line when the fault is on another one.
WrappedError option_csv_error(std::string_view text, const CsvFault& fault) {
  int line = fault.line;
  int column = fault.column;
  std::string_view what = "extraneous or missing \" in quoted-field";
  switch (fault.kind) {
    case CsvFault::Kind::BareQuote: what = "bare \" in non-quoted-field"; break;
    // The reader points at the byte after the closing quote, so one is taken off to point at the
    // quote itself.
    case CsvFault::Kind::AfterClosedQuote: column -= 1; break;
    case CsvFault::Kind::UnclosedQuote: std::tie(line, column) = end_of_text(text); break;
  }
  // The record line differs from the fault's line only when a quoted field spans newlines.
  if (fault.record_line != line) {
    return NewError("record on line %d; parse error on line %d, column %d: %s", fault.record_line, line, column, what);
  }
  return NewError("parse error on line %d, column %d: %s", line, column, what);
}

}  // namespace

// Only the first record is read. On any failure the fields are empty, and empty text yields the
// error "EOF".
std::pair<std::vector<std::string>, Error> ReadCSVRecord(std::string_view text) {
  CsvReader reader(text);
  CsvRecord fields;
  if (reader.Next(fields)) return {fields, std::nullopt};
  if (reader.fault()) return {{}, option_csv_error(text, *reader.fault())};
  return {{}, NewError("EOF")};
}

// ---------------------------------------------------------------------------
// The parser

void OptionSet::AddSwitch(std::string name, char short_form, std::string help, bool* target) {
  Option o;
  o.name = std::move(name);
  o.short_form = short_form;
  o.help = std::move(help);
  o.kind = Kind::Switch;
  o.target = target;
  // A switch given bare, as in "--debug", is set true without taking the next argument, while
  // "--debug=false" still parses its value. An empty default_text leaves "(default ...)" out of
  // the listing.
  o.alone_value = "true";
  o.default_text = *target ? "true" : "";
  options_.push_back(std::move(o));
}

void OptionSet::AddText(std::string name, std::string help, std::string* target, std::string alone_value) {
  Option o;
  o.name = std::move(name);
  o.help = std::move(help);
  o.kind = Kind::Text;
  o.target = target;
  o.alone_value = std::move(alone_value);
  // The default is captured now from the target's current value, so the target must already hold
  // its default when it is added.
  o.default_text = target->empty() ? "" : Quote(*target);
  options_.push_back(std::move(o));
}

void OptionSet::AddList(std::string name, std::string help, std::vector<std::string>* target) {
  Option o;
  o.name = std::move(name);
  o.help = std::move(help);
  o.kind = Kind::List;
  o.target = target;
  o.default_text = target->empty() ? "" : ToText(*target);
  options_.push_back(std::move(o));
}

void OptionSet::AddDuration(std::string name, std::string help, Duration* target, bool positive) {
  Option o;
  o.name = std::move(name);
  o.help = std::move(help);
  o.kind = Kind::Interval;
  o.target = target;
  o.positive = positive;
  // A zero interval shows no default in the listing.
  o.default_text = target->count() == 0 ? "" : DurationText(*target);
  options_.push_back(std::move(o));
}

// Linear search; on a duplicated name the first option added wins.
OptionSet::Option* OptionSet::find_long(std::string_view name) {
  for (auto& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

OptionSet::Option* OptionSet::find_short(char c) {
  for (auto& o : options_) {
    // A short_form of 0 means the option has none, so it never matches.
    if (o.short_form != 0 && o.short_form == c) return &o;
  }
  return nullptr;
}

std::string OptionSet::display_name(const Option& option) {
  if (option.short_form) return std::string("-") + option.short_form + ", --" + option.name;
  return "--" + option.name;
}

namespace {

// Any other spelling fails and leaves *out unchanged.
bool parse_switch(std::string_view v, bool* out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return *out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return *out = false, true;
  }
  return false;
}

}  // namespace

Error OptionSet::set(Option& option, const std::string& value) {
  auto invalid = [&](const std::string& why) {
    return NewError("invalid argument %q for %q flag: %s", value, display_name(option), why);
  };
  switch (option.kind) {
    case Kind::Switch: {
      bool b = false;
      if (!parse_switch(value, &b)) return invalid("strconv.ParseBool: parsing " + Quote(value) + ": invalid syntax");
      *static_cast<bool*>(option.target) = b;
      return std::nullopt;
    }
    case Kind::Text: *static_cast<std::string*>(option.target) = value; return std::nullopt;
    case Kind::List: {
      std::vector<std::string> fields;
      if (!value.empty()) {
        auto [read, err] = ReadCSVRecord(value);
        if (err) return invalid(err->message());
        fields = std::move(read);
      }
      auto* list = static_cast<std::vector<std::string>*>(option.target);
      // The first use of a list option replaces its default, and later uses append. For example, a
      // default [a] with "--key-add=x,y --key-add=z" becomes [x y z]. An empty value clears the
      // list without adding anything.
      if (!option.listed_once) list->clear();
      option.listed_once = true;
      list->insert(list->end(), fields.begin(), fields.end());
      return std::nullopt;
    }
    case Kind::Interval: {
      auto [d, err] = ParseDuration(value);
      if (err) return invalid(err->message());
      // Only options added with positive=true reject zero or negative intervals; the target is
      // left unchanged.
      if (option.positive && d.count() <= 0) {
        // The value as typed, unquoted: a scheduler cannot run on a zero or
        // negative interval.
        return NewError("invalid argument \"%s\" for %q flag: the interval must be greater than zero", value,
                        display_name(option));
      }
      *static_cast<Duration*>(option.target) = d;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

Error OptionSet::parse_long(const std::vector<std::string>& args, size_t* i) {
  const std::string& arg = args[*i];
  std::string_view name = std::string_view(arg).substr(2);
  // Rejects "---x", "--=x" and the like; a bare "--" never reaches here.
  if (name.empty() || name[0] == '-' || name[0] == '=') return NewError("bad flag syntax: %s", arg);
  std::optional<std::string> attached;
  if (size_t eq = name.find('='); eq != std::string_view::npos) {
    attached = std::string(name.substr(eq + 1));
    name = name.substr(0, eq);
  }
  Option* option = find_long(name);
  if (!option) return NewError("unknown flag: --%s", name);
  std::string value;
  // The value is picked in this order: the text after '=', then alone_value, then the next
  // argument. So "--reset-password bob" sets "username", and "bob" is left as a positional.
  if (attached) {
    value = *attached;
  } else if (!option->alone_value.empty()) {
    value = option->alone_value;
  } else if (*i + 1 < args.size()) {
    value = args[++*i];
  } else {
    return NewError("flag needs an argument: %s", arg);
  }
  return set(*option, value);
}

Error OptionSet::parse_short(const std::vector<std::string>& args, size_t* i) {
  std::string_view shorts = std::string_view(args[*i]).substr(1);
  while (!shorts.empty()) {
    const char c = shorts[0];
    Option* option = find_short(c);
    if (!option) return NewError("unknown shorthand flag: '%s' in -%s", std::string(1, c), shorts);
    std::string value;
    std::string_view after = shorts.substr(1);
    // "-d=false" sets d from the text after '='. "-d=" is too short to count as attached: d takes
    // alone_value, and '=' is then looked up as a shorthand.
    if (shorts.size() > 2 && shorts[1] == '=') {
      value = std::string(shorts.substr(2));
      after = {};
    } else if (!option->alone_value.empty()) {
      value = option->alone_value;
    } else if (shorts.size() > 1) {
      value = std::string(shorts.substr(1));
      after = {};
    } else if (*i + 1 < args.size()) {
      value = args[++*i];
    } else {
      return NewError("flag needs an argument: '%s' in -%s", std::string(1, c), shorts);
    }
    // Options set earlier in the same cluster keep their values when a later one fails.
    if (Error err = set(*option, value)) return err;
    shorts = after;
  }
  return std::nullopt;
}

Error OptionSet::Parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and any argument not starting with '-' are positionals. Parsing goes on past
    // them, so options may follow positionals.
    if (arg.size() < 2 || arg[0] != '-') {
      positionals_.push_back(arg);
      continue;
    }
    if (arg[1] == '-') {
      if (arg.size() == 2) {
        // After "--", every remaining argument is a positional, even one that starts with '-'.
        positionals_.insert(positionals_.end(), args.begin() + static_cast<long>(i) + 1, args.end());
        return std::nullopt;
      }
      if (Error err = parse_long(args, &i)) return err;
    } else {
      if (Error err = parse_short(args, &i)) return err;
    }
  }
  return std::nullopt;
}

std::string OptionSet::Listing() const {
  std::vector<const Option*> sorted;
  for (const auto& o : options_) sorted.push_back(&o);
  // The listing is sorted by long name, whatever order the options were added in.
  std::sort(sorted.begin(), sorted.end(), [](const Option* a, const Option* b) { return a->name < b->name; });

  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const Option* o : sorted) {
    // Both prefixes are eight characters wide, so long names line up whether or not a short form
    // exists.
    std::string left = o->short_form ? std::string("  -") + o->short_form + ", --" + o->name : "      --" + o->name;
    switch (o->kind) {
      case Kind::Switch: break;
      case Kind::Text:
        left += " string";
        if (!o->alone_value.empty()) left += "[=" + Quote(o->alone_value) + "]";
        break;
      case Kind::List: left += " strings"; break;
      case Kind::Interval: left += " duration"; break;
    }
    std::string right = o->help;
    if (!o->default_text.empty()) right += " (default " + o->default_text + ")";
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (const auto& [left, right] : lines) {
    out += left;
    // Every help text starts three blanks past the widest left column.
    out.append(width - left.size() + 3, ' ');
    out += right;
    out += '\n';
  }
  return out;
}

// ---------------------------------------------------------------------------
// The program's options

namespace {

// Binds each option to its CommandLine field. The defaults shown in the listing are the field
// values at this point.
void define_options(OptionSet* set, CommandLine* cl) {
  set->AddSwitch("help", 'h', "show help", &cl->help);
  set->AddSwitch("debug", 'd', "run in the debug mode", &cl->debug);
  set->AddText("reset-password", "generate a new password for the user", &cl->reset_password, "username");
  set->AddDuration("scan", "scan containers interval. Examples: 35s, 1m, 1h30m20s", &cl->scan, true);
  set->AddList("key-add", "<name,key,role> add a key", &cl->key_add);
  set->AddText("key-del", "<name> delete a key", &cl->key_del);
  set->AddSwitch("key-list", 0, "list all API keys", &cl->key_list);
  set->AddText("resource-available", "get available resource: cpu, mem, storage", &cl->resource_available);
}

}  // namespace

std::pair<CommandLine, Error> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  OptionSet set;
  define_options(&set, &cl);
  // On error the CommandLine holds whatever was set before the fault, and the positionals gathered
  // up to it, alongside the error.
  Error err = set.Parse(args);
  cl.positionals = set.positionals();
  return {std::move(cl), std::move(err)};
}

std::string UsageText(std::string_view program) {
  CommandLine cl;
  OptionSet set;
  define_options(&set, &cl);
  // A fresh CommandLine is used here, so the listing shows the struct's initial defaults rather
  // than parsed values.
  return "Usage: " + std::string(program) + " [options] [<database_filespec>]\n\nOptions:\n" + set.Listing();
}

}  // namespace vo
