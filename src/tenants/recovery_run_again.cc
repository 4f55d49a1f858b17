// Settling the row of a start, a stop or an upgrade: the task run again, or,
// when a stop or an upgrade never began on the host, the tenant kept as LXD
// has it.
#include "tenants/recovery_parts.h"

#include <optional>
#include <string>

#include "core/error.h"
#include "core/log.h"
#include "host/lxc.h"
#include "store/tenant_tasks.h"
#include "store/tenants.h"
#include "tenants/tenant_operations.h"

namespace vo::settlement {

settled run_again(const TenantTask& t, int64_t task_id) {
  std::optional<Tenant> stored = GetTenant(t.id);
  settled s{stored ? stored->name : t.name, stored_text(stored), "nothing to do"};
  if (!stored) return s;
  // A stop marks the container before it stops it: without the mark the row
  // is stale (a database restored from a copy) and the tenant is left as it
  // runs, its stored status as LXD has it.
  if (t.kind == "stop") {
    std::optional<LxdInstance> c = listed(stored->name);
    if (c && c->config.task_under_way != "stop") {
      s.found += ", container " + c->name + " without a stop under way";
      const std::string status = c->status == "Running" ? "running" : "stopped";
      if (stored->status != status) SetTenantStatus(t.id, status);
      s.done = "stop never began on the host: left " + status;
      return s;
    }
  }
  // The step deletes the row when it ends, raised or not; a failed one is
  // recorded again, to be tried again.
  Error failed = AsError([&] {
    if (t.kind == "start") {
      tenant_operations().start_tenant(journal_user(t), "", t.id, task_id);
    } else {
      tenant_operations().stop_tenant(journal_user(t), "", t.id, task_id);
    }
  });
  if (failed) {
    RecordTenantTask(t);
    throw *failed;
  }
  s.done = t.kind == "start" ? "started" : "stopped";
  return s;
}

// An upgrade marks the container before its first step: one killed half way
// is run again while the container runs. A stopped container is not started
// for it (someone may have stopped it; the next upgrade does it), and what
// the run again answers is its own report: a failed upgrade settles the row
// all the same.
settled upgrade_again(const TenantTask& t, int64_t task_id) {
  std::optional<Tenant> stored = GetTenant(t.id);
  settled s{stored ? stored->name : t.name, stored_text(stored), "nothing to do"};
  if (!stored) return s;
  std::optional<LxdInstance> c = listed(stored->name);
  if (!c) {
    s.found += ", no container " + stored->name;
    return s;
  }
  if (c->config.task_under_way != "upgrade") {
    s.found += ", container " + c->name + " without an upgrade under way";
    s.done = "upgrade never began on the host: tenant kept";
    return s;
  }
  if (c->status != "Running") {
    s.found += ", container " + c->name + " stopped";
    lxc->SetUserKey(c->name, kTaskUnderWayKey, "");
    s.done = "upgrade left to the next one";
    return s;
  }
  Error failed = tenant_operations().upgrade_tenant(journal_user(t), "", t.id, task_id);
  s.done = failed ? "upgrade run again and failed: " + log::Bounded(failed->message()) : "upgrade run again";
  return s;
}

}  // namespace vo::settlement
