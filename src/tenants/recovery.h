// Settling the tenant tasks that a killed process left unfinished.
//
// Every create, update, remove, start and stop body writes its tenant's row
// in the journal of tenant tasks (store/tenant_tasks.h) before its first host
// step and deletes it when it ends, or when its undo pass has ended. A row
// found later belongs to a body that never ended. Settling it, from what the
// row names and what the host and the store hold now:
// - a creation is undone: the site, the container, the SIP proxy rows, the
//   tenant's own API key (once the container is gone) and the stored tenant
//   go, and Apache and the firewall are rebuilt; a half made tenant is never
//   kept. A container LXD held before the creation began is left, and so is
//   the tenant of a creation that finished: its container carries the mark
//   the creation writes at its end (kCreatedForKey, the tenant's identifier),
//   so the row outlived the body (its delete failed, or the database was
//   restored from a copy taken while it ran). That tenant is kept: its stored
//   name, status, address and a key it lacks are taken from the container,
//   and its site and the firewall are written again;
// - an update is brought to one end state, the tenant whole under one name
//   with its stored details: the name LXD carries, except that a container
//   under the new name whose SIP proxy rows are under the old name only (the
//   rename stopped half way, or its undo pass had begun to rename back) is
//   renamed back. Each piece is then read and brought there: the SIP rows
//   (moved from the other name, or made for the container's address when
//   there are none), the container's own setup (host name, hosts file,
//   provisioning host, proxy file: LXC::NameInside), the stored name, the
//   stored limits and the run state the update began with; the site under
//   the other name goes, the tenant's site is written again, Apache, the
//   firewall and the dial plan are rebuilt. A name another stored tenant
//   holds now is passed over. The add-on packages follow the stored add-ons:
//   a stored add-on's missing package is installed, a package no stored
//   add-on has is removed (the undo of the update's add-on steps); what the
//   container's package tools answer never holds the settlement (a package
//   that cannot be read is not managed here, a refused install or removal is
//   noted and left). A settlement that cannot finish leaves the run state as
//   it found it;
//   Every stored detail (owner, plan, contact details, lists, DID routes,
//   add-ons, key) stays. Each step reads its piece or is harmless to repeat,
//   so a settlement that stops anywhere (killed, or a peer that fails) is
//   finished by the next one;
// - a removal is finished: site, container, API key, stored tenant, SIP proxy
//   rows, dial plan and firewall;
// - a start or a stop is run again, and so is an upgrade while its container
//   runs (its failure is its own report and settles the row).
// Stopping, renaming back and removing need evidence on the host: an update,
// a removal, a stop and an upgrade mark the container (kTaskUnderWayKey, their kind)
// before their first host step and take the mark away when they end (an
// update's settlement takes it away last). A row of any of them whose
// container is there without that mark is stale (a database restored from a
// copy): the tenant is kept as LXD has it (a stop's or update's stored status
// set to LXD's, an update's stored name to the one LXD carries) and the row
// dropped.
// Host steps on a name that another stored tenant holds now are left out. A
// piece that cannot be read (LXD, the SIP proxy's database) is never taken as
// absent: the settlement stops there and keeps its row. A row that a scan
// fails to settle kSettleAttempts times while those peers answer is given
// up. A removal is never held by a row (tenants/lifecycle.cc).
// Each settled row writes the event row "tenant-task-recovered" {"uuid",
// "name", "task", "found", "done"} and a WARN record with the same event, and
// is then deleted. A row whose settling fails is written as the ERROR record
// "tenant-task-recovery-failed" {"task", "error", "stderr" (a helper's
// standard error, bounded, when it wrote any), "found" (what was read before
// it failed, and which piece could not be read)} and kept, to be settled
// again before the next scan; until then the scan leaves its tenant and its
// names alone, and every task body of the tenant settles it first
// (SettleTaskOfTenant).
//
// Start-up records the interrupted creations, then queues the first scan
// before any listener serves, so the rows are settled before any task a
// request asks for.
//
// Thread-safe: must run where no tenant task body runs: at start-up before the
// listeners, or inside the scan's own task. No lock may be held.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace vo {

// How many scans in a row may fail to settle a row on what the tenant's
// container answers (LXD and the SIP proxy's database answering) before the
// settlement gives up: the tenant is kept as LXD has it, the row is dropped
// and the ERROR record "tenant-task-recovery-abandoned" {"task", "error",
// "attempts", "found", "left"} says what was left.
constexpr int64_t kSettleAttempts = 3;

// Start-up: every tenant still "uninitialized" (its creation was queued or
// running when the process ended) is recorded as an interrupted creation.
// Touches only the store. Never raises.
void RecordInterruptedCreations() noexcept;

// Settles every row, as the scan does before it compares; `task_id` is the
// scan's task, which the pushes of a start or stop run again carry. Never
// raises.
void SettleTenantTasks(int64_t task_id) noexcept;

// What a tenant task body does before it writes its own row: settles the
// row the tenant has, if any, so that no body overwrites or deletes a row it
// did not write. Raises "The interrupted KIND task of tenant NAME is not
// settled yet; it is tried again at the next scan" when that row stays, and
// the row stays. Must run inside a task body (no other body runs).
void SettleTaskOfTenant(const std::string& id, int64_t task_id);

// Refuses a name that a row of another tenant than `id` gives (its name, or
// an update's new name), compared ignoring letter case: until the row is
// settled the name may still be that tenant's on the host. Raises "Tenant
// name NAME is held by an interrupted task that is not settled yet".
void RefuseRecordedName(const std::string& name, const std::string& id);

// The tenants that rows still name: their identifiers and every name a row
// gives (both of a rename).
struct RecordedTenants {
  std::set<std::string> ids;
  std::set<std::string> names;
};
RecordedTenants ListRecordedTenants();

}  // namespace vo
