// The journal of tenant tasks: one row per tenant whose create, update,
// remove, start, stop or upgrade body is under way, written when the body begins and
// deleted when the body, or its undo pass, has ended. A row that is still
// there when the server starts belongs to a task that a killed process left
// unfinished; start-up settles it (tenants/recovery.h).
//
// The table `tenant_tasks` is made by the first row written ("create table if
// not exists"), so a database that never ran a tenant task keeps the schema
// and the schema level it had. Reads and deletions of a database without the
// table find nothing.
//
// Public operations are one transaction each under the store lock and raise
// the store's errors, rolling back.
//
// Thread-safe: yes (through the store lock).
#pragma once

#include <string>
#include <vector>

namespace vo {

// What a task body records of its tenant.
struct TenantTask {
  std::string id;            // the tenant's identifier; one row per tenant
  std::string kind;          // "create", "update", "remove", "start", "stop"
  std::string name;          // the tenant's name when the body began
  std::string new_name;      // an update's requested name ("" for other kinds)
  std::string user;          // the requester's user name, for the event row
  bool running = false;      // an update's: the container ran when the body began
  std::string api_key_name;  // a removal's: the tenant's own API key
  // A creation's: LXD held a container of the name before the creation made
  // one, so that container is not the creation's to remove.
  bool container_held = false;
  // The scans whose settlement of the row failed on what the tenant's
  // container answered.
  int64_t failures = 0;
};

// Writes the tenant's row, replacing one it had.
void RecordTenantTask(const TenantTask& task);
// Deletes the tenant's row; none is fine.
void ClearTenantTask(const std::string& id);
// Counts one more failed settlement on the tenant's row and returns the count;
// 0 when the tenant has no row.
int64_t CountTenantTaskFailure(const std::string& id);
// Every row, in the order of the tenants' identifiers.
std::vector<TenantTask> ListTenantTasks();

}  // namespace vo
