/*
 * Reads and writes the name/value rows of the settings table. The lowercase functions work in the
 * caller's transaction, and the capitalized ones wrap one call each in db->begin. set_setting
 * binds the value of any name that IsSecretSetting accepts as a secret. get_float_setting turns a
 * stored value into a number, or into NaN when it cannot.
 */
#include "store/settings.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace vo {

bool IsSecretSetting(const std::string& name) { return name == "oidc_client_secret"; }

std::string get_setting(Tx& tx, const std::string& name) {
  std::string value;
  // A missing row leaves the callback unrun, so the result is "", the same as a stored empty
  // value.
  query(tx, "select value from settings where name = ?", {name}, [&](std::string v) { value = v; });
  return value;
}

void set_setting(Tx& tx, const std::string& name, const Arg& value) {
  // "replace into" removes any row with the same primary key name and then inserts, so a name
  // holds only one value.
  exec(tx, "replace into settings(name, value) values (?,?)", {name, IsSecretSetting(name) ? value.AsSecret() : value});
}

double get_float_setting(Tx& tx, const std::string& name) {
  std::string text = get_setting(tx, name);
  // NaN marks a missing or unparsable value; it compares false with everything, so callers must
  // test it with isnan.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nan("");
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(begin, &end);
  // The whole text must be a finite decimal number: strtod's leading blanks,
  // hexadecimal, infinity and NaN forms are refused.
  if (end != begin + text.size() || errno == ERANGE || !std::isfinite(v) ||
      text.find_first_of("xXnN") != std::string::npos)
    return std::nan("");
  return v;
}

std::string GetSetting(const std::string& name) {
  std::string value;
  db->begin([&](Tx& tx) { value = get_setting(tx, name); });
  return value;
}

void SetSetting(const std::string& name, const Arg& value) {
  db->begin([&](Tx& tx) { set_setting(tx, name, value); });
}

std::map<std::string, std::string> ListSettings() {
  std::map<std::string, std::string> settings;
  db->begin([&](Tx& tx) {
    query(tx, "select name, value from settings", {},
          [&](std::string name, std::string value) { settings[name] = value; });
  });
  return settings;
}

}  // namespace vo
