// Removing, starting, stopping and upgrading a tenant.
#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "auth/api_keys.h"
#include "core/log.h"
#include "host/apache.h"
#include "host/firewall.h"
#include "host/kamailio.h"
#include "host/lxc.h"
#include "store/did_routes.h"
#include "store/tenant_tasks.h"
#include "tenants/configure.h"
#include "tenants/dial_plan.h"
#include "tenants/firewall.h"
#include "tenants/recovery.h"
#include "tenants/report.h"
#include "tenants/request_checks.h"
#include "tenants/tenant_address.h"
#include "tenants/tenant_keys.h"
#include "tenants/tenant_operations.h"

namespace vo {
namespace {

using namespace tenant_report;

// The tenant's name as stored now; a tenant removed meanwhile is refused
// rather than handed to the container adapter as an empty name.
std::string tenant_name(const std::string& id) {
  std::string name = GetTenantName(id);
  if (name.empty()) throw NewError("Tenant does not exist");
  return name;
}

// A start's, stop's or upgrade's row in the journal of tenant tasks (the
// queue's `StepJournal`), deleted when the step ends, raised or not; a
// process ended meanwhile leaves it, and start-up runs the step again
// (tenants/recovery.h). A row of another start or stop (for a start or stop),
// or of another upgrade (for an upgrade), is this step's to take over (this
// step's end state supersedes it; the settlement runs its step through here);
// any other row is settled first, and the step is refused while it stays. A
// step that took over a row of its own kind and then raised leaves that row
// and the container's mark as they were: the step it names is still cut
// short, and the next scan runs it again. The tenant's name is read once that
// row is settled (it may rename it). The mark goes before the row.
class journal_entry {
 public:
  journal_entry(const std::string& id, const char* kind, const User& user, int64_t task_id)
      : unwinding_(std::uncaught_exceptions()) {
    const std::string k = kind;
    const bool run_state = k == "start" || k == "stop";
    std::optional<TenantTask> taken_over;
    for (const TenantTask& t : ListTenantTasks()) {
      if (t.id != id) continue;
      const bool same = run_state ? t.kind == "start" || t.kind == "stop" : t.kind == k;
      if (same) {
        if (t.kind == k) taken_over = t;
      } else {
        SettleTaskOfTenant(id, task_id);
      }
    }
    name_ = tenant_name(id);
    taken_over_ = taken_over.has_value();
    row_.emplace(TenantTask{id, kind, name_, "", user.username, false, ""}, std::move(taken_over));
  }
  ~journal_entry() {
    if (taken_over_ && std::uncaught_exceptions() > unwinding_) return;
    if (marked_) {
      Try([&] { lxc->SetUserKey(name_, kTaskUnderWayKey, ""); }).Catch([&](const WrappedError& e) {
        log::Debug("Error clearing the task mark of container %s: %v", name_, e);
      });
    }
  }
  // Marks the container with the step's kind before the step changes it: the
  // evidence a settlement of the row needs to run the step again. The mark
  // goes when the step ends.
  void mark(const char* kind) {
    marked_ = true;
    lxc->SetUserKey(name_, kTaskUnderWayKey, kind);
  }
  const std::string& name() const { return name_; }
  journal_entry(const journal_entry&) = delete;
  journal_entry& operator=(const journal_entry&) = delete;

 private:
  std::string name_;
  int unwinding_;
  bool taken_over_ = false;
  bool marked_ = false;
  // Ends after the destructor's body, so the row goes after the mark.
  std::optional<StepJournal> row_;
};

// No other stored tenant holds the name (one renamed onto it since may).
bool held_by_no_other(const std::string& name, const std::string& id) {
  std::optional<Tenant> holder = TenantWithName(name);
  return !holder || holder->id == id;
}

// The unsettled row of the tenant, if any.
std::optional<TenantTask> row_of(const std::string& id) {
  for (TenantTask& t : ListTenantTasks())
    if (t.id == id) return std::move(t);
  return std::nullopt;
}

// A removal is never held by an unsettled row of its tenant. A creation's is
// settled first (its undo may take the tenant away; a container LXD held
// before stays); a settlement that cannot finish leaves the row to the
// removal, which then leaves such a container too. Any other row's end is
// superseded by the removal's, the tenant gone, with no package read and no
// step of that task run again: the removal takes away what is the tenant's
// under every name the row gives. Returns the names, the tenant's stored
// name first, and whether a container under it is not the tenant's.
struct removal_names {
  std::vector<std::string> names;
  bool container_held = false;
  std::optional<TenantTask> superseded;  // the row taken over, for an undo pass to put back
};

removal_names take_over_row(Task& task, const Tenant& requested) {
  removal_names found;
  std::optional<TenantTask> row = row_of(requested.id);
  if (row && row->kind == "create") {
    Error unsettled = AsError([&] { SettleTaskOfTenant(requested.id, task.ID()); });
    if (unsettled) log::Debug("Removing tenant %s over its unsettled creation: %v", requested.name, *unsettled);
    found.container_held = row->container_held;
  }
  const Tenant tenant = GetTenant(requested.id).value_or(requested);
  found.names.push_back(tenant.name);
  if (row && row->kind != "create") {
    found.superseded = row;
    for (const std::string& n : {row->name, row->new_name}) {
      if (!n.empty() && n != tenant.name && held_by_no_other(n, tenant.id)) found.names.push_back(n);
    }
  }
  return found;
}

void remove_body(Task& task, const Tenant& requested, const User& user, const std::string& host) {
  const removal_names under = take_over_row(task, requested);
  // The tenant as it is when the body runs: a creation still queued when the
  // removal was asked for has given it its key since, and an update its name.
  // A tenant gone meanwhile is removed under what was read at the request.
  const Tenant tenant = GetTenant(requested.id).value_or(requested);
  const std::string& id = tenant.id;
  const std::string& name = tenant.name;
  push("removing-container", user.id, {{"task_id", task.ID()}, {"uuid", id}, {"name", name}});
  // The tenant's container: under its stored name, or under another name of
  // the row it took over when it carries that task's mark (a rename stopped
  // half way); a container LXD held before a creation is not the tenant's.
  std::vector<std::pair<std::string, std::string>> containers;  // name, the mark it carried
  for (const LxdInstance& c : lxc->Instances()) {
    const bool other_name =
        c.name != name && std::find(under.names.begin(), under.names.end(), c.name) != under.names.end();
    if ((c.name == name && !under.container_held) || (other_name && !c.config.task_under_way.empty()))
      containers.emplace_back(c.name, c.config.task_under_way);
  }
  const std::string other = under.names.size() > 1 ? under.names[1] : "";
  // Journal: a process ended before the body or its undo pass has ended,
  // or an undo step that failed, leaves the row, and start-up finishes the removal (tenants/recovery.h).
  // A removal that fails and is undone leaves the row it took over, which
  // still names a task cut short.
  task.Journal(TenantTask{id, "remove", name, other, user.username, false, tenant.api_key_name}, under.superseded);
  // The evidence a settlement of this row needs before it removes anything
  // (a row alone may be stale: a database restored from a copy); the undo
  // pass takes it away again. A container already gone needs none.
  for (const auto& [c, carried] : containers) {
    lxc->SetUserKey(c, kTaskUnderWayKey, "remove");
    task.Undo([c = c, carried = carried] { lxc->SetUserKey(c, kTaskUnderWayKey, carried); });
  }
  for (const std::string& n : under.names) {
    if (n != name) apache->RemoveSite(n);
  }
  apache->RemoveSite(name);
  task.Undo([id] {
    GenerateVirtualHost(id);
    apache->Apply();
  });
  apache->Apply();
  if (!under.container_held) lxc->Remove(name);
  for (const auto& [c, carried] : containers) {
    if (c != name) lxc->Remove(c);
  }
  // The keys the store made for this tenant, never one found by a name (a
  // name the tenant reported may be an operator's key's); only once the
  // container is gone, so that a removal that fails before leaves a tenant
  // that can still call in.
  TenantApiKeyDel(id);
  bool had_routes = !ListTenantDIDRoutes(id).empty();
  vo::DeleteTenantRows(id);
  // A tenant made again under this name must be able to register its domain,
  // and removed numbers must not keep routing to the old address. Rows that
  // could not be removed keep the journal row, whose settlement at the next
  // scan removes them; the removal itself has ended.
  bool sip_removed = true;
  for (const std::string& n : under.names) {
    if (n == name || held_by_no_other(n, id))
      sip_removed = !AsError([&] { remove_sip_domain(user, host, id, n); }) && sip_removed;
  }
  if (had_routes) {
    Try([] { RebuildDialPlan(); }).Catch([&](const WrappedError& e) {
      log::Error(
          audit("CONFIGURATION", "tenant-dial-plan-rebuild-failed", user, host, id, name, {{"error", e.message()}}));
    });
  }
  // The tenant is gone from the store: a failed rebuild leaves the flag set for
  // the next scan to rebuild again, and the removal still ends as one.
  Try([] { RebuildFirewall(); }).Catch([&](const WrappedError& e) {
    log::Error(
        audit("CONFIGURATION", "tenant-firewall-rebuild-failed", user, host, id, name, {{"error", e.message()}}));
  });
  CreateEvent("container-removed", user.username, host, EventData{{"uuid", id}, {"name", name}});
  log::Info(audit("CONFIGURATION", "tenant-deleted", user, host, id, name));
  if (!sip_removed) task.KeepJournal();
  task.EndWith("container-removed", {{"task_id", task.ID()}, {"uuid", id}, {"name", name}});
}

}  // namespace

std::shared_ptr<Task> TenantOperations::RemoveTenant(const std::string& id, const User& user,
                                                     const std::string& remote_address) {
  std::optional<Tenant> tenant = GetTenant(id);
  if (!tenant || !MayActOnTenant(user, *tenant, PermRemoveAnyContainer)) throw NewError("Tenant does not exist");
  return queue_.Create(
      "remove-container", user.id,
      [tenant = *tenant, user, remote_address](Task& task) { remove_body(task, tenant, user, remote_address); },
      TaskOptions::Announced(tenant->id, tenant_checks::waiting_bound(user)));
}

std::shared_ptr<Task> TenantOperations::StartTenant(const std::string& id, const User& user,
                                                    const std::string& remote_address) {
  return queue_.Create(
      "start-container", user.id,
      [this, id, user, remote_address](Task& task) { start_tenant(user, remote_address, id, task.ID()); },
      TaskOptions::Announced(id, tenant_checks::waiting_bound(user)));
}

std::shared_ptr<Task> TenantOperations::StopTenant(const std::string& id, const User& user,
                                                   const std::string& remote_address) {
  return queue_.Create(
      "stop-container", user.id,
      [this, id, user, remote_address](Task& task) { stop_tenant(user, remote_address, id, task.ID()); },
      TaskOptions::Announced(id, tenant_checks::waiting_bound(user)));
}

void TenantOperations::start_tenant(const User& user, const std::string& remote_address, const std::string& id,
                                    int64_t task_id) {
  journal_entry journal(id, "start", user, task_id);
  const std::string name = journal.name();
  push("starting-container", user.id, {{"task_id", task_id}, {"uuid", id}, {"name", name}});
  lxc->Start(name);
  SetTenantStatus(id, "running");
  std::string address = AcceptedAddressOf(id, name, lxc->IP4Address(name));
  SetTenantAddress(id, address);
  PublishTenantAddresses();
  SetTenantVersion(id, lxc->VersionNumber(name));
  SetTenantExtensions(id, lxc->Extensions(name));
  ConfigureTenant(name);
  // A tenant adopted or made without an address gets its site once it has one.
  if (!address.empty() && !apache->HasSite(name)) {
    GenerateVirtualHost(id);
    apache->Apply();
  }
  SetTenantSerial(id, lxc->SerialNumber(name));
  ApplyFirewall();
  // A tenant stored before keys were paired gets its own now that it runs.
  GiveTenantApiKeyIfDue(id);
  report_step("container-started", "OPERATION", "tenant-started", user, remote_address, id, name, task_id);
}

void TenantOperations::stop_tenant(const User& user, const std::string& remote_address, const std::string& id,
                                   int64_t task_id) {
  journal_entry journal(id, "stop", user, task_id);
  const std::string name = journal.name();
  push("stopping-container", user.id, {{"task_id", task_id}, {"uuid", id}, {"name", name}});
  journal.mark("stop");
  lxc->Stop(name);
  SetTenantStatus(id, "stopped");
  report_step("container-stopped", "OPERATION", "tenant-stopped", user, remote_address, id, name, task_id);
}

Error TenantOperations::upgrade_tenant(const User& user, const std::string& remote_address, const std::string& id,
                                       int64_t task_id) {
  journal_entry journal(id, "upgrade", user, task_id);
  const std::string name = journal.name();
  report_step("upgrading-container", "CONFIGURATION", "upgrading-tenant-start", user, remote_address, id, name,
              task_id);
  // The evidence a settlement needs to run an upgrade killed half way again.
  journal.mark("upgrade");
  Error error = AsError([&] { lxc->Upgrade(name); });
  if (!error) {
    report_step("container-upgraded", "CONFIGURATION", "upgrading-tenant-completed", user, remote_address, id, name,
                task_id);
    return std::nullopt;
  }
  const std::string& reason = error->message();
  CreateEvent("container-upgrade-failed", user.username, remote_address,
              EventData{{"uuid", id}, {"name", name}, {"reason", reason}});
  log::Error(audit("CONFIGURATION", "upgrading-tenant-failed", user, remote_address, id, name, {{"reason", reason}}));
  push("container-upgrade-failed", user.id, {{"task_id", task_id}, {"uuid", id}, {"name", name}, {"reason", reason}});
  return error;
}

}  // namespace vo
