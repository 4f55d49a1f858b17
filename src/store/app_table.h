// The add-on application table: every add-on key the system knows, with the
// package that carries it and what the console offers for it.
//
// Thread-safe: the table is filled before main runs and never changed, so any
// thread may read it. Read it only from code that runs after static
// initialisation (it is a namespace-scope object of another file).
//
// It is the only list of add-on keys: reading a tenant drops every stored
// add-on row whose key the table lacks. Keys of the customer edition begin with
// "zrq-"; the setting "norvane" decides which of the two groups is listed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vo {

struct App {
  // Installed in the tenant's container when the add-on is enabled and removed
  // when it is disabled; empty when the add-on needs no package.
  std::string package_name;
  // The add-on has no maximum (shown to the console).
  bool no_max = false;
  // The maximum the console offers by default; -1 for no limit.
  int64_t max_default = -1;
  // The add-on is always enabled (shown to the console).
  bool force_enable = false;
};

// The prefix of the customer edition's keys.
inline constexpr std::string_view kCustomerEditionPrefix = "zrq-";

// Whether the add-on key is one of the customer edition's: the split by which
// the add-on listings show one edition's keys (the setting "norvane").
inline bool IsCustomerEditionApp(std::string_view key) { return key.starts_with(kCustomerEditionPrefix); }

// Add-on key to its row. The rows are product data, kept in app_table.cc.
extern const std::map<std::string, App> app_table;

}  // namespace vo
