// Add-on rows: one row of `container_apps` per tenant and add-on key, made by
// the first EnableTenantApp of the key and kept (switched on and off) until
// the tenant is removed.
//
// None of these checks the key against `app_table`: callers pass only keys of
// the table, and reading a tenant drops rows of other keys. A missing tenant or
// row changes nothing and reports nothing.
//
// Thread-safe: yes (through the store lock).
#pragma once

#include <cstdint>
#include <string>

#include "store/db.h"

namespace vo {

// One add-on's state in one tenant.
struct TenantApp {
  int64_t usage = 0;    // for "extensions" always the tenant's extension count
  int64_t max = 0;      // as granted; -1 for no limit
  bool active = false;  // installed and enabled

  bool operator==(const TenantApp&) const = default;
};

// True when the tenant has a row for the key and it is enabled.
bool is_app_installed(Tx& tx, const std::string& id, const std::string& key);
bool IsAppInstalled(const std::string& id, const std::string& key);

// Makes the row (usage 0) if there is none; then sets its maximum and enables
// it. An existing row keeps its usage.
void EnableTenantApp(const std::string& id, const std::string& key, int64_t max);
// Disables the row; usage and maximum stay.
void DisableTenantApp(const std::string& id, const std::string& key);
// Set one column of an existing row; no row is made.
void SetTenantAppLimit(const std::string& id, const std::string& key, int64_t max);
void SetTenantAppUsage(const std::string& id, const std::string& key, int64_t usage);

}  // namespace vo
