// Settling the journal of tenant tasks: each row of a body that never ended
// is handed to the settlement of its kind (recovery_parts.h), and what that
// ends in is recorded, or counted and given up; and what the rows still hold.
#include "tenants/recovery.h"

#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/text.h"
#include "host/kamailio.h"
#include "host/lxc.h"
#include "host/shell.h"
#include "store/events.h"
#include "store/tenant_tasks.h"
#include "store/tenants.h"
#include "tenants/recovery_parts.h"
#include "tenants/report.h"

namespace vo {
namespace {

using namespace settlement;
using namespace tenant_report;

settled settle_row(const TenantTask& t, int64_t task_id, settled& s) {
  if (t.kind == "create") return undo_creation(t, s);
  if (t.kind == "remove") return s = finish_removal(t);
  if (t.kind == "update") return settle_update(t, s);
  if (t.kind == "start" || t.kind == "stop") return s = run_again(t, task_id);
  if (t.kind == "upgrade") return s = upgrade_again(t, task_id);
  return s = settled{t.name, "a task of unknown kind " + t.kind, "record dropped"};
}

// LXD and the SIP proxy's database answer: a settlement that failed anyway
// failed on what the tenant's container answers.
bool peers_answer(const TenantTask& t) noexcept {
  return !AsError([&] {
    (void)lxc->Instances();
    if (kamailio->GetDomain(t.name).Unreadable()) throw NewError("SIP proxy database unreadable");
  });
}

// The bound reached: the tenant is kept as LXD has it (its stored name and
// status as the container under one of the row's names carries them, the
// mark taken away) and the row is dropped, with one ERROR record of what was
// left for the operator.
void give_up(const TenantTask& t, const WrappedError& failed, const settled& s, int64_t attempts) {
  std::string left = "tenant not stored";
  std::string name = t.name;
  if (std::optional<Tenant> stored = GetTenant(t.id)) {
    name = stored->name;
    std::optional<LxdInstance> c;
    for (const std::string& n : {stored->name, t.name, t.new_name}) {
      if (!c && !n.empty() && own_name(n, t.id)) c = listed(n);
    }
    if (c) {
      name = c->name;
      if (stored->name != c->name) SetTenantName(t.id, c->name);
      const std::string status = c->status == "Running" ? "running" : "stopped";
      if (stored->status != status) SetTenantStatus(t.id, status);
      if (!c->config.task_under_way.empty()) lxc->SetUserKey(c->name, kTaskUnderWayKey, "");
      left = "tenant kept " + status + " as LXD has it, container " + c->name;
    } else {
      // Without a container the scan takes it for lost.
      if (stored->status == "uninitialized") SetTenantStatus(t.id, "stopped");
      left = "tenant kept as stored, no container under its names";
    }
  }
  ClearTenantTask(t.id);
  nlohmann::ordered_json details{{"task", t.kind}, {"error", failed.message()}, {"attempts", attempts}};
  if (!s.found.empty()) details["found"] = s.found;
  details["left"] = left;
  log::Error(audit("OPERATION", "tenant-task-recovery-abandoned", journal_user(t), "", t.id, name, details));
}

// Settles one row; true when it is gone. A scan's settlement (`counted`)
// that fails on what the container answers counts the failure on the row, and
// the kSettleAttempts-th gives up.
bool settle(const TenantTask& t, int64_t task_id, bool counted) noexcept {
  settled s{t.name, "", ""};
  std::optional<WrappedError> failed;
  std::string helper_error;
  try {
    settle_row(t, task_id, s);
  } catch (const ShellError& e) {
    failed = e;
    helper_error = e.Stderr();
  } catch (const WrappedError& e) {
    failed = e;
  } catch (const std::exception& e) {
    failed = NewError("%s", e.what());
  } catch (...) {
    failed = NewError("unknown failure");
  }
  if (failed) {
    Try([&] {
      nlohmann::ordered_json details{{"task", t.kind}, {"error", failed->message()}};
      if (!helper_error.empty()) details["stderr"] = log::Bounded(helper_error);
      if (!s.found.empty()) details["found"] = s.found;
      log::Error(audit("OPERATION", "tenant-task-recovery-failed", journal_user(t), "", t.id, t.name, details));
    });
    if (!counted || !peers_answer(t)) return false;
    Error abandoned = AsError([&] {
      const int64_t attempts = CountTenantTaskFailure(t.id);
      if (attempts < kSettleAttempts) return;
      give_up(t, *failed, s, attempts);
    });
    if (abandoned) log::Debug("Error giving up the %s task of tenant %s: %v", t.kind, t.name, *abandoned);
    return false;
  }
  Error reported = AsError([&] {
    CreateEvent("tenant-task-recovered", t.user, "",
                EventData{{"uuid", t.id}, {"name", s.name}, {"task", t.kind}, {"found", s.found}, {"done", s.done}});
    log::Warn(audit("OPERATION", "tenant-task-recovered", journal_user(t), "", t.id, s.name,
                    {{"task", t.kind}, {"found", s.found}, {"done", s.done}}));
    ClearTenantTask(t.id);
  });
  if (reported) {
    log::Debug("Error recording the settled %s task of tenant %s: %v", t.kind, t.name, *reported);
    return false;
  }
  return true;
}

}  // namespace

void SettleTenantTasks(int64_t task_id) noexcept {
  std::vector<TenantTask> rows;
  if (Error e = AsError([&] { rows = ListTenantTasks(); })) {
    log::Debug("Error reading the tenant task journal: %v", *e);
    return;
  }
  for (const TenantTask& t : rows) settle(t, task_id, true);
}

void SettleTaskOfTenant(const std::string& id, int64_t task_id) {
  for (const TenantTask& t : ListTenantTasks()) {
    if (t.id != id) continue;
    if (!settle(t, task_id, false)) {
      throw NewError("The interrupted %s task of tenant %s is not settled yet; it is tried again at the next scan",
                     t.kind, t.name);
    }
  }
}

void RecordInterruptedCreations() noexcept {
  Error e = AsError([] {
    std::set<std::string> recorded = ListRecordedTenants().ids;
    for (const Tenant& c : ListTenants()) {
      if (c.status != "uninitialized" || recorded.contains(c.id)) continue;
      // Its body never began (it writes its row before its first host
      // step), so a container of the name is one LXD held before.
      RecordTenantTask(TenantTask{c.id, "create", c.name, "", "", false, "", true});
    }
  });
  if (e) log::Debug("Error recording the interrupted creations: %v", *e);
}

void RefuseRecordedName(const std::string& name, const std::string& id) {
  const std::string wanted = LowerAscii(name);
  for (const TenantTask& t : ListTenantTasks()) {
    if (t.id != id && (LowerAscii(t.name) == wanted || (!t.new_name.empty() && LowerAscii(t.new_name) == wanted)))
      throw NewError("Tenant name %s is held by an interrupted task that is not settled yet", name);
  }
}

RecordedTenants ListRecordedTenants() {
  RecordedTenants recorded;
  for (const TenantTask& t : ListTenantTasks()) {
    recorded.ids.insert(t.id);
    recorded.names.insert(t.name);
    if (!t.new_name.empty()) recorded.names.insert(t.new_name);
  }
  return recorded;
}

}  // namespace vo
