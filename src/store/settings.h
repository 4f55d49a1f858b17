// Settings accessors: the plain store operations on the table `settings`
// (name -> value text). The keys, their defaults and what they mean belong to
// the settings family; this is only how they are read and written.
//
// Values written as numbers or booleans are stored in their text forms (the
// column has text affinity): booleans "1"/"0", integers in decimal, floating
// point in SQLite's real text form (100 -> "100.0"). The value of a secret
// setting ("oidc_client_secret") is masked in the debug lines.
//
// Thread-safe: public operations take the store lock (db.h).
#pragma once

#include <map>
#include <string>

#include "store/db.h"

namespace vo {

// True for the settings whose value never reaches a log.
bool IsSecretSetting(const std::string& name);

// The value, or the empty text when there is no row.
std::string get_setting(Tx& tx, const std::string& name);
// "replace into": the value is bound as it is (text, boolean, integer, real).
void set_setting(Tx& tx, const std::string& name, const Arg& value);
// The value parsed as a decimal floating-point number; NaN when empty or not a number.
double get_float_setting(Tx& tx, const std::string& name);

std::string GetSetting(const std::string& name);
void SetSetting(const std::string& name, const Arg& value);
// Every row of `settings`.
std::map<std::string, std::string> ListSettings();

}  // namespace vo
