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
//   kept;
// - an update leaves the tenant under the one name LXD carries: when LXD
//   carries the new name but the SIP proxy's rows still carry the old one (the
//   rename stopped half way), the rows are moved and the container is renamed
//   back, which makes its own configuration again; the stored name follows.
//   The container gets the stored limits and the run state it had when the
//   update began; the site under any other name goes, the tenant's site is
//   written again, Apache, the firewall and the dial plan are rebuilt. Every
//   stored detail (owner, plan, contact details, lists, DID routes, key) stays;
// - a removal is finished: site, container, API key, stored tenant, SIP proxy
//   rows, dial plan and firewall;
// - a start or a stop is run again.
// Host steps on a name that another stored tenant holds now are left out.
// Each settled row writes the event row "tenant-task-recovered" {"uuid",
// "name", "task", "found", "done"} and a WARN record with the same event, and
// is then deleted. A row whose settling fails is written as the ERROR record
// "tenant-task-recovery-failed" and kept, to be settled again before the next
// scan; until then the scan leaves its tenant and its names alone.
//
// Start-up records the interrupted creations, then queues the first scan
// before any listener serves, so the rows are settled before any task a
// request asks for.
//
// Thread-safe: must run where no tenant task body runs: at start-up before the
// listeners, or inside the scan's own task. No lock may be held.
#pragma once

#include <set>
#include <string>

namespace vo {

// Start-up: every tenant still "uninitialized" (its creation was queued or
// running when the process ended) is recorded as an interrupted creation.
// Touches only the store. Never raises.
void RecordInterruptedCreations() noexcept;

// Settles every row, as the scan does before it compares. Never raises.
void SettleTenantTasks() noexcept;

// The tenants that rows still name: their identifiers and every name a row
// gives (both of a rename).
struct RecordedTenants {
  std::set<std::string> ids;
  std::set<std::string> names;
};
RecordedTenants ListRecordedTenants();

}  // namespace vo
