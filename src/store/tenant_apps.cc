/*
 * Reads and writes add-on rows of `container_apps`, one per tenant identifier and key.
 * is_app_installed runs in the caller's transaction, and every other function opens its own
 * through db->begin. Only EnableTenantApp makes rows; the other writers update an existing row and
 * change nothing without one.
 */
#include "store/tenant_apps.h"

namespace vo {

bool is_app_installed(Tx& tx, const std::string& id, const std::string& key) {
  bool active = false;
  query(tx, "select status from container_apps where container = ? and name = ?", {id, key},
        [&](bool status) { active = status; });
  return active;
}

bool IsAppInstalled(const std::string& id, const std::string& key) {
  bool active = false;
  db->begin([&](Tx& tx) { active = is_app_installed(tx, id, key); });
  return active;
}

void EnableTenantApp(const std::string& id, const std::string& key, int64_t max) {
  db->begin([&](Tx& tx) {
    // Insert-or-ignore makes a row only when none is there; the update then sets the maximum and
    // the status on whichever row exists, so an existing row keeps its usage.
    exec(tx, "insert or ignore into container_apps(container, name, max, status) values (?,?,?,1)", {id, key, max});
    exec(tx, "update container_apps set max = ?, status = 1 where container = ? and name = ?", {max, id, key});
  });
}

void DisableTenantApp(const std::string& id, const std::string& key) {
  db->begin([&](Tx& tx) {
    exec(tx, "update container_apps set status = 0 where container = ? and name = ?", {id, key});
  });
}

void SetTenantAppLimit(const std::string& id, const std::string& key, int64_t max) {
  db->begin([&](Tx& tx) {
    exec(tx, "update container_apps set max = ? where container = ? and name = ?", {max, id, key});
  });
}

void SetTenantAppUsage(const std::string& id, const std::string& key, int64_t usage) {
  db->begin([&](Tx& tx) {
    exec(tx, "update container_apps set usage = ? where container = ? and name = ?", {usage, id, key});
  });
}

}  // namespace vo
