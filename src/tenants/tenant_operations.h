// The tenant operations: creating, updating, removing, starting, stopping and
// upgrading a tenant, each as a task of the queue (tenants/tasks.h), for the
// console's tenant actions and the integration API.
//
// Calling order for a front end: the operation checks its input on the
// caller's thread and raises the user-facing message before any task exists;
// it returns an idle task; the caller replies "pending" with the task's
// identifier and only then calls `Task::Start`. The body runs on the queue's
// thread, one body at a time, reports through pushes to the requester and the
// System Owners (the hub's `NotifyUserAndSystemOwners`), event rows and JSON
// log records; the tasks of this file are announced, so the queue ends each
// success with the completion push of its own task (a batch's once its
// sub-tasks have ended). A body that raises fails its task: the queue runs
// its undo actions, last first, and pushes "error" with the reason.
//
// Journal: the bodies of creation, update and removal hand their tenant's row
// in the journal of tenant tasks (store/tenant_tasks.h) to the queue before
// their first host step (`Task::Journal`), and the start, stop and upgrade
// steps hold theirs as a `StepJournal`; the queue deletes it at their end
// (after the undo pass for a failed task), so that start-up can settle what a
// killed process left half done (tenants/recovery.h).
//
// Ownership: a tenant is the user's own when its owner equals the user's
// identifier and that identifier is not empty. A user without identifier (a
// session without a stored user) owns no tenant: it acts on one only through
// the "any" permission of the pair. The one exception is the user of a session
// opened with a tenant's own API key (`User::tenant_id` set): its own tenant is
// that one tenant, whoever owns it, and no other. A missing tenant and a
// refused one give the same "Tenant does not exist".
//
// Thread-safe: a `TenantOperations` holds no state but its queue; every operation may
// be called from any thread. No operation may be called while the caller holds
// the store lock, the queue lock or a connection's lock (pushes are sent from
// the bodies, and the synchronous checks take the store lock).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "auth/permissions.h"
#include "core/error.h"
#include "store/records.h"
#include "store/tenants.h"
#include "store/whitelists.h"
#include "tenants/tasks.h"

namespace vo {

// A service a request asks for: by name, with its internal port (0 keeps a
// known service's port).
struct RequestedService {
  std::string name;
  int64_t port = 0;
};

// A source address of a request's whitelist with the names of the services it
// may reach.
struct RequestedWhitelistEntry {
  std::string address;
  std::string description;
  std::vector<std::string> services;
};

// What a creation and an update request both say of a tenant, as the console
// and the API hand it over; in an update, each field is the tenant's new value.
struct TenantDescription {
  User requester;              // a copy of the stored user, or a transient one
  std::string owner;           // the owning Reseller's identifier; "" for none
  std::string resource_plan;   // a plan identifier; "" for limits given directly
  std::string remote_address;  // the client's address, for the event log and the JSON log
  std::string name;            // tenant, container and host name
  std::string system_name;     // "" means the tenant's serial
  double diskspace = 0;        // gigabytes
  double memory = 0;           // gigabytes
  double cpu = 0;              // cores
  std::string company_name, contact_name, phone, address, email, notes;  // the contact details
  std::vector<RequestedService> services;
  std::vector<RequestedWhitelistEntry> whitelist;
  // Add-on key -> maximum (-1: unlimited). For an update, the complete wanted
  // set: known keys the tenant has and this map lacks are removed.
  std::map<std::string, int64_t> apps;
};

// A tenant creation request.
struct CreateTenantParams : TenantDescription {
  std::string image;  // the LXD image alias
};

// A tenant update request: the complete new description of a stored tenant.
struct UpdateTenantParams : TenantDescription {
  std::string id;                       // the tenant's identifier
  std::vector<std::string> did_routes;  // the tenant's complete list of DID route patterns
};

// What CreateTenant hands back: the idle task and the new tenant's identifier.
struct CreatedTenant {
  std::shared_ptr<Task> task;
  std::string id;
};

// Whether the tenant is the user's own (see Ownership above).
bool OwnsTenant(const User& user, const Tenant& tenant);
// Whether the user may act on the tenant: its own, or any tenant with `any`.
bool MayActOnTenant(const User& user, const Tenant& tenant, Permission any);

// The services a request leaves the tenant with: every global service once, as
// stored; a requested known service (by name, else by internal port) with the
// requested port when it is not 0; a new service for an unknown name with a
// port. Raises "Whitelist service %s is defined with port=0" for an unknown
// name without port, and ValidateWhitelistServices' messages. `tenant_id` names
// the tenant whose own services are known besides the global ones ("" for
// none). Reads the store.
WhitelistServices ConvertServices(const std::string& tenant_id, const std::vector<RequestedService>& requested);
// One entry per requested entry, in order (no identifier), with a flag per
// service of `services` set when the entry names it; names compare with blanks
// trimmed on both sides, and names of no service are ignored. Raises
// ValidateWhitelist's messages. Touches no table.
Whitelist ConvertWhitelist(const std::vector<RequestedWhitelistEntry>& requested, const WhitelistServices& services);

class TenantOperations {
 public:
  // Tasks are created on `queue`, which must outlive every task made here.
  explicit TenantOperations(Tasks& queue);

  Tasks& queue() const { return queue_; }

  // Checks the request in this order, the first refusal raising its message:
  // "Image name cannot be empty", "Image name invalid", "External Interface
  // must be defined in Settings dialog", "Tenant name must be less than 18
  // characters long", "Performance requires Quastor to be installed."; then a
  // named plan's limits replace the requested ones, the disk is truncated to
  // whole gigabytes, and the store validates and inserts the tenant (status
  // "uninitialized"; its messages); then the services and the whitelist are
  // converted, the tenant being deleted again when they are refused. Returns
  // the task "create-container" (requester: the requester's identifier) and
  // the tenant's identifier. If the task is cancelled before it runs, or cannot
  // be made, the stored tenant is deleted again. A body that finds its tenant
  // removed before it ran fails with "Tenant does not exist" and makes nothing.
  // A failed body's undo keeps the stored tenant while LXD still has its
  // container, so that the two agree and a removal can take both.
  CreatedTenant CreateTenant(CreateTenantParams params);

  // Checks the request in this order, the first refusal raising its message:
  // "External Interface must be defined in Settings dialog", "Tenant name
  // must be less than 18 characters long", "Performance requires Quastor to
  // be installed.", the conversion of the services and the whitelist (their
  // messages); then a named plan's limits replace the requested ones and the
  // disk is truncated to whole gigabytes; "Tenant does not exist" when the
  // tenant is missing or neither the requester's own nor updatable through
  // PermUpdateAnyContainer (a requester without that permission keeps the
  // stored owner, whatever `owner` says); the store's tenant validation
  // (plan, host name, minimums, capacity beside the other tenants, owner
  // empty or a Reseller)
  // and the DID patterns ("DID Route pattern is invalid ", "Duplicate DID
  // Route pattern " followed by the pattern). Nothing is changed by a refusal.
  // Returns the idle task "update-container" (requester: the requester's
  // identifier). Its body compares the request with the tenant as stored when
  // it runs, changes only what differs (contact details, name, limits and
  // plan, system name, DID routes, services and whitelist, add-ons, owner),
  // brings the container back to the run state it had, reports each change
  // and ends with the completion push; a failure reverts what its undo
  // actions own, and a rename taken back stores the old name only once LXD
  // carries it again (the name LXD kept, when the rename back fails). A
  // tenant gone by then ends the body after its first push.
  std::shared_ptr<Task> UpdateTenant(UpdateTenantParams params);

  // Reads the tenant now; raises "Tenant does not exist" when it is missing or
  // neither the user's own nor removable through PermRemoveAnyContainer.
  // Returns the task "remove-container": site down, the container, the
  // tenant's API key, the stored tenant, its SIP proxy rows (and the dial plan
  // when DID routes went with it), the firewall, then the reports. Once the
  // stored tenant is gone nothing fails the removal: a failed firewall rebuild
  // is an ERROR record and left to the next scan (`firewall_stale`). The body reads
  // the tenant again when it runs (a creation or update queued before it may
  // have changed its key or name), and works on the record read here when the
  // tenant is gone by then.
  std::shared_ptr<Task> RemoveTenant(const std::string& id, const User& user, const std::string& remote_address);
  // The tasks "start-container" and "stop-container": `start_tenant` or
  // `stop_tenant`, then the completion push. They check nothing: the
  // callers check the tenant and the permissions first.
  std::shared_ptr<Task> StartTenant(const std::string& id, const User& user, const std::string& remote_address);
  std::shared_ptr<Task> StopTenant(const std::string& id, const User& user, const std::string& remote_address);

  // The batches "start-containers", "stop-containers" and
  // "upgrade-containers" over the listed tenant identifiers. When the queue
  // runs the batch, its body reads each listed identifier (blanks trimmed)
  // and starts one sub-task ("start-container", "stop-container",
  // "upgrade-container"; requester: the user's identifier) per stored tenant
  // the user may act on (its own, or any through the "any" permission of the
  // pair: PermStartAnyContainer, PermStopAnyContainer,
  // PermUpgradeAnyContainer); other identifiers are passed over silently. The
  // sub-tasks queue behind the batch and run one after the other, each doing
  // `start_tenant`, `stop_tenant` or `upgrade_tenant` (a failed upgrade, once
  // reported, still completes its sub-task). The batch's one completion push
  // goes out once every sub-task has ended: run (whatever its outcome),
  // cancelled before it ran, or dropped by the queue. They check nothing
  // before the task: the callers check the user's permission pair first.
  std::shared_ptr<Task> StartTenants(const std::vector<std::string>& ids, const User& user,
                                     const std::string& remote_address);
  std::shared_ptr<Task> StopTenants(const std::vector<std::string>& ids, const User& user,
                                    const std::string& remote_address);
  std::shared_ptr<Task> UpgradeTenants(const std::vector<std::string>& ids, const User& user,
                                       const std::string& remote_address);

  // The steps of one tenant, for the single tasks and the batch sub-tasks; no
  // completion push. `task_id` is the identifier the pushes carry. Raise on
  // failure.
  void start_tenant(const User& user, const std::string& remote_address, const std::string& id, int64_t task_id);
  void stop_tenant(const User& user, const std::string& remote_address, const std::string& id, int64_t task_id);
  // Upgrades the tenant's software, with its row in the journal of tenant
  // tasks and the container marked while it runs; returns the upgrade's error
  // after reporting it, never raises it (raises only when the row or the mark
  // cannot be written, or another row of the tenant is not settled).
  Error upgrade_tenant(const User& user, const std::string& remote_address, const std::string& id, int64_t task_id);

 private:
  Tasks& queue_;
};

// The process-wide tenant operations, on the process-wide queue.
TenantOperations& tenant_operations();

// A front end's handler for an action that needs the operations: it calls
// `action` with `operations`, which must outlive it.
template <class Request>
auto BindOperations(TenantOperations& operations, void (*action)(TenantOperations&, Request&)) {
  return [&operations, action](Request& request) { action(operations, request); };
}

}  // namespace vo
