// Tenant update: the synchronous checks, and the task body that compares the
// request with the tenant as stored when the body runs, changes what differs
// with an undo action after each change it can revert, brings the container
// back to the run state it had, and reports every change.
#include <memory>
#include <optional>
#include <vector>

#include "core/log.h"
#include "host/apache.h"
#include "host/firewall.h"
#include "host/kamailio.h"
#include "host/lxc.h"
#include "store/app_table.h"
#include "store/did_routes.h"
#include "store/resource_plans.h"
#include "store/tenant_apps.h"
#include "store/tenant_tasks.h"
#include "store/users.h"
#include "tenants/configure.h"
#include "tenants/dial_plan.h"
#include "tenants/firewall.h"
#include "tenants/host_capacity.h"
#include "tenants/recovery.h"
#include "tenants/report.h"
#include "tenants/request_checks.h"
#include "tenants/tenant_operations.h"

namespace vo {
namespace {

using namespace tenant_checks;
using namespace tenant_report;
using nlohmann::ordered_json;

// What the body works on: the request as checked and the converted lists.
struct update {
  UpdateTenantParams params;
  WhitelistServices services;
  Whitelist entries;
};

// The container's run state: as the body found it, and as the body (and then
// its undo actions) left it, with the name LXD carries it under. Shared by the
// body and its undo actions, which run one after the other on the task's
// thread.
struct run_state {
  bool at_start = false;
  bool running = false;
  std::string name;
};

void ensure_running(const std::string& name, run_state& state) {
  if (state.running) return;
  lxc->Start(name);
  state.running = true;
}

// The record the store validates: the tenant as the request would leave it.
Tenant updated_record(const UpdateTenantParams& p) {
  Tenant r = requested_record(p);
  r.id = p.id;
  return r;
}

// The cached user of that identifier; an empty user when there is none.
User cached_user(const std::string& id) { return id.empty() ? User{} : GetUser(id).value_or(User{}); }

std::string plan_name(const std::string& id) { return id.empty() ? "" : GetResourcePlanName(id); }

// The maximum the stored tenant had for the add-on.
int64_t stored_max(const Tenant& stored, const std::string& key, int64_t otherwise) {
  auto it = stored.apps.find(key);
  return it == stored.apps.end() ? otherwise : it->second.max;
}

// A change record: "category", "event", "user", "host", then `details` in
// their order, then the group "tenant".
ordered_json change_record(const std::string& event, const User& user, const std::string& host,
                           const ordered_json& details, const ordered_json& tenant) {
  ordered_json record;
  record["category"] = "CONFIGURATION";
  record["event"] = event;
  record["user"] = user.username;
  record["host"] = host;
  for (const auto& [key, value] : details.items()) record[key] = value;
  record["tenant"] = tenant;
  return record;
}

ordered_json limits_group(double diskspace, double memory, double cpu) {
  ordered_json group;
  group["diskspace"] = diskspace;
  group["memory"] = memory;
  group["cpu"] = cpu;
  return group;
}

// Undo of a rename's first step, the site taken down: the site again under
// the name the store holds once the name is restored (or kept, when the
// container kept the new one), and none under the new name otherwise, so that
// the tenant's next start never takes it for a tenant to set up afresh.
void restore_site(const std::string& id, const std::string& new_name) {
  // The new name's site is this tenant's unless another tenant has the name.
  std::optional<Tenant> holder = TenantWithName(new_name);
  if (!holder || holder->id == id) apache->RemoveSite(new_name);
  GenerateVirtualHost(id);
  apache->Apply();
}

// The update's part of the rename's undo (tenants/configure.h), once that has
// brought the container back under its old name: only then is the old name
// stored, so that a rename back that fails never leaves the store naming a
// container LXD does not have. A failed undo leaves the row for the settlement.
void store_old_name(const std::string& id, const std::string& old_name, run_state& state) {
  state.running = true;  // started by the undo, or by the rename back
  SetTenantName(id, old_name);
  // Only now: a store write that failed is tried again by the next action.
  state.name = old_name;
}

// Runs right after the rename back, when that did not bring the container
// back to its old name: the store names the tenant as LXD does (the old name
// when the rename back moved it after all, the new one while LXD still has
// it), so that the scan never takes the tenant for lost. The run state follows
// what LXD reports, for the undo of the run state.
void store_name_as_in_lxd(const std::string& id, const std::string& old_name, const std::string& new_name,
                          run_state& state) {
  if (state.name == old_name) return;
  std::optional<LxdInstance> carried;
  for (const LxdInstance& c : lxc->Instances()) {
    if (c.name == old_name || (c.name == new_name && !carried)) carried = c;
  }
  if (!carried) return;
  state.name = carried->name;
  state.running = carried->status == "Running";
  SetTenantName(id, carried->name);
}

// The rename, allowed only while the container runs.
void rename_tenant(Task& task, const Tenant& stored, const std::string& new_name,
                   const std::shared_ptr<run_state>& state) {
  const std::string& id = stored.id;
  const std::string& old_name = stored.name;
  if (!state->running) throw NewError("Container must be running to rename it");
  // Checked again once no other body runs: a creation may have stored the
  // name in other letter case since the request was checked.
  RefuseTenantNameTwin(new_name, id);
  task.Undo([id, new_name] { restore_site(id, new_name); });
  apache->RemoveSite(old_name);
  task.Undo([id, old_name, new_name, state] { store_name_as_in_lxd(id, old_name, new_name, *state); });
  // From here LXD may carry the new name, even when the rename raises.
  state->name = new_name;
  RenameTenantContainer(task, old_name, new_name, [id, old_name, state] { store_old_name(id, old_name, *state); });
  SetTenantName(id, new_name);
}

// The limits, when one of them differs (a value that is no number
// differs); a new plan with the stored limits stores the plan alone.
void change_limits(Task& task, const update& u, const Tenant& stored, const std::shared_ptr<run_state>& state) {
  const UpdateTenantParams& p = u.params;
  const std::string& name = p.name;
  auto restore_stored = [stored] {
    SetTenantResourceLimit(stored.id, stored.resource_plan_id, stored.diskspace, stored.memory, stored.cpu);
  };
  bool disk_changed = p.diskspace != stored.diskspace;
  if (!disk_changed && p.memory == stored.memory && p.cpu == stored.cpu) {
    if (p.resource_plan != stored.resource_plan_id) {
      SetTenantResourceLimit(p.id, p.resource_plan, stored.diskspace, stored.memory, stored.cpu);
      task.Undo(restore_stored);
    }
    return;
  }
  // A running container's disk cannot be resized; memory and CPU can.
  if (disk_changed && state->running) {
    lxc->Stop(name);
    state->running = false;
  }
  lxc->SetResourceLimit(name, p.diskspace, p.memory, p.cpu);
  task.Undo([name, stored, state, disk_changed] {
    // The body may have started the container again since.
    if (disk_changed && state->running) {
      lxc->Stop(name);
      state->running = false;
    }
    lxc->SetResourceLimit(name, stored.diskspace, stored.memory, stored.cpu);
  });
  // Checked again beside the other tenants as stored now: an update queued
  // beside this one may have taken the room since the request was checked.
  ValidateAndSetTenantResourceLimit(updated_record(p), ReadHostCapacity());
  task.Undo(restore_stored);
  ordered_json record = change_record("tenant-hardware-limits-changed", p.requester, p.remote_address,
                                      ordered_json::object(), tenant_group(p.id, name));
  record["previous_limits"] = limits_group(stored.diskspace, stored.memory, stored.cpu);
  record["new_limits"] = limits_group(p.diskspace, p.memory, p.cpu);
  log::Info(record);
}

// The package of an add-on the tenant has, installed again when the container
// lacks it (a kill between an install and its row, or a removal inside the
// tenant). A repair, so no undo action. A stopped container is not started
// just to look: its packages are read at an update while it runs. A read that
// fails says nothing of the package: the tenant's own tools answered it, so
// it is the WARN record "tenant-package-unreadable" {"package", "error"} and
// the update goes on (its root must not veto a change of its tenant).
void install_if_missing(const UpdateTenantParams& p, const std::string& package, const run_state& state) {
  const std::string& name = p.name;
  if (package.empty() || !state.running) return;
  PackageRead read = lxc->ReadPackage(name, package);
  if (read.Unreadable()) {
    const std::string why = read.error ? log::Bounded(read.error->message()) : "";
    log::Warn(audit("CONFIGURATION", "tenant-package-unreadable", p.requester, p.remote_address, p.id, name,
                    {{"package", package}, {"error", why}}));
    return;
  }
  if (read.Absent()) lxc->InstallPackage(name, package);
}

// The wanted add-ons; returns the keys installed now.
std::vector<std::string> install_wanted(Task& task, const update& u, const Tenant& stored,
                                        const std::shared_ptr<run_state>& state) {
  const UpdateTenantParams& p = u.params;
  const std::string& id = p.id;
  const std::string& name = p.name;
  std::vector<std::string> installed;
  bool upgraded = false;
  for (const auto& [key, max] : p.apps) {
    auto app = app_table.find(key);
    if (app == app_table.end()) continue;
    if (IsAppInstalled(id, key)) {
      install_if_missing(p, app->second.package_name, *state);
      SetTenantAppLimit(id, key, max);
      task.Undo([id, app_key = key, old = stored_max(stored, key, max)] { SetTenantAppLimit(id, app_key, old); });
      continue;
    }
    if (!upgraded && needs_upgrade(key)) {
      upgraded = true;
      ensure_running(name, *state);
      try {
        lxc->Upgrade(name);
      } catch (const std::exception& e) {
        log::Error(audit("CONFIGURATION", "upgrading-tenant-failed", p.requester, p.remote_address, id, name,
                         {{"reason", e.what()}}));
        throw;
      }
      log::Info(audit("CONFIGURATION", "upgrading-tenant-completed", p.requester, p.remote_address, id, name));
    }
    if (const std::string& package = app->second.package_name; !package.empty()) {
      lxc->InstallPackage(name, package);
      task.Undo([name, package, state] {
        ensure_running(name, *state);
        lxc->RemovePackage(name, package);
      });
    }
    EnableTenantApp(id, key, max);
    task.Undo([id, app_key = key] { DisableTenantApp(id, app_key); });
    installed.push_back(key);
  }
  return installed;
}

// The known add-ons the tenant has and the request lacks; returns
// the keys removed now.
std::vector<std::string> remove_unwanted(Task& task, const update& u, const Tenant& stored,
                                         const std::shared_ptr<run_state>& state) {
  const UpdateTenantParams& p = u.params;
  const std::string& id = p.id;
  const std::string& name = p.name;
  std::vector<std::string> removed;
  for (const auto& [key, app] : app_table) {
    if (p.apps.contains(key) || !IsAppInstalled(id, key)) continue;
    if (const std::string& package = app.package_name; !package.empty()) {
      ensure_running(name, *state);
      lxc->RemovePackage(name, package);
      task.Undo([name, package, state] {
        ensure_running(name, *state);
        lxc->InstallPackage(name, package);
      });
    }
    DisableTenantApp(id, key);
    task.Undo([id, app_key = key, old = stored_max(stored, key, -1)] { EnableTenantApp(id, app_key, old); });
    removed.push_back(key);
  }
  return removed;
}

void report_apps(const UpdateTenantParams& p, const std::vector<std::string>& keys, const char* event,
                 const char* push_event) {
  for (const std::string& key : keys) {
    CreateEvent(event, p.requester.username, p.remote_address,
                EventData{{"uuid", p.id}, {"name", p.name}, {"app", key}});
    log::Info(audit("CONFIGURATION", event, p.requester, p.remote_address, p.id, p.name, {{"app", key}}));
    push(push_event, p.requester.id, {{"uuid", p.id}, {"app", key}});
  }
}

// One change of a named value reported the three ways: the event row and the
// push {"uuid", "name", "before", "after"} (the push with `extra` besides),
// and the INFO record with `before` and `after` under their record names.
void report_change(const UpdateTenantParams& p, const std::string& event, const std::string& record_event,
                   const std::string& record_before, const std::string& record_after, const std::string& before,
                   const std::string& after, nlohmann::json extra = nlohmann::json::object()) {
  CreateEvent(event, p.requester.username, p.remote_address,
              EventData{{"uuid", p.id}, {"name", p.name}, {"before", before}, {"after", after}});
  log::Info(change_record(record_event, p.requester, p.remote_address, {{record_before, before}, {record_after, after}},
                          tenant_group(p.id, p.name)));
  extra.update({{"uuid", p.id}, {"name", p.name}, {"before", before}, {"after", after}});
  push(event, p.requester.id, extra);
}

// The run state as the body finds it, the journal row, and the undo that
// brings the container back to that state; returns the state the body and
// its undo actions share.
std::shared_ptr<run_state> journal_and_undo_run_state(Task& task, const UpdateTenantParams& p, const Tenant& stored) {
  const std::string& id = p.id;
  auto state = std::make_shared<run_state>();
  state->name = stored.name;
  state->at_start = state->running = lxc->IsRunning(stored.name);
  // Journal: a process ended before the body or its undo pass has ended,
  // or an undo step that failed, leaves the row, and start-up settles the tenant (tenants/recovery.h).
  task.Journal(TenantTask{id, "update", stored.name, p.name, p.requester.username, state->at_start, ""});
  // The evidence a settlement of the row needs before it stops the tenant or
  // removes anything (a row alone may be stale: a database restored from a
  // copy). The container keeps it through a rename; the mark goes when the
  // body or its undo pass has ended, just before the row.
  lxc->SetUserKey(stored.name, kTaskUnderWayKey, "update");
  task.UndoIfClean([state] { lxc->SetUserKey(state->name, kTaskUnderWayKey, ""); });
  // Runs last but one: the container carries its old name again unless the
  // rename back failed, and then it is addressed by the name it kept.
  task.Undo([state] {
    if (state->running && !state->at_start) lxc->Stop(state->name);
    if (!state->running && state->at_start) lxc->Start(state->name);
  });
  return state;
}

void change_details(Task& task, const UpdateTenantParams& p, const Tenant& stored) {
  SetTenantDetails(p.id, p.company_name, p.contact_name, p.phone, p.address, p.email, p.notes);
  task.Undo([stored] {
    SetTenantDetails(stored.id, stored.company_name, stored.contact_name, stored.phone_number, stored.contact_address,
                     stored.email_address, stored.notes);
  });
}

// The system name, when it differs; returns whether it did.
bool change_system_name(Task& task, const UpdateTenantParams& p, const Tenant& stored, const std::string& system_name,
                        run_state& state) {
  if (system_name == stored.system_name) return false;
  ensure_running(p.name, state);
  lxc->SetSystemName(p.name, system_name);
  SetTenantSystemName(p.id, system_name);
  task.Undo([id = p.id, before = stored.system_name] { SetTenantSystemName(id, before); });
  return true;
}

// Who may write the whole DID table may also give a tenant a pattern that
// overlaps another tenant's.
DIDOverlap did_overlap(const User& requester) {
  return HasPermission(requester.role, PermUpdateDidRouting) ? DIDOverlap::Allowed : DIDOverlap::Refused;
}

// The DID routes, the services and whitelist, the site and the firewall.
void change_routing(const update& u, const Tenant& stored) {
  const UpdateTenantParams& p = u.params;
  // Checked again in the transaction that stores them: an update queued
  // beside this one may have stored one of the patterns since.
  ReplaceTenantDIDRoutes(p.id, p.did_routes, did_overlap(p.requester));
  RebuildDialPlan();

  SetTenantWhitelist(p.id, u.services, u.entries);
  GenerateVirtualHost(p.id);
  // A tenant without an address has no site (GenerateVirtualHost removed
  // it); a link to no file would stop Apache from loading its configuration.
  if (!stored.ip4_address.empty()) apache->EnableSite(p.name);
  apache->Apply();
  ApplyFirewall();
}

// The container back in the run state the body found it in.
void restore_run_state(const std::string& name, run_state& state) {
  if (state.running == state.at_start) return;
  if (state.at_start) {
    lxc->Start(name);
  } else {
    lxc->Stop(name);
  }
  state.running = state.at_start;
}

// What the update changed, for its reports.
struct changes {
  User old_owner, new_owner;  // as cached when the body began
  std::vector<std::string> installed, removed;
  bool owner = false;
  bool system_name = false;
  std::string new_system_name;
  bool renamed = false;
};

void report_rename(const UpdateTenantParams& p, const std::string& old_name) {
  const std::string& id = p.id;
  const std::string& name = p.name;
  const std::string& host = p.remote_address;
  EventData data{{"uuid", id}, {"name", old_name}, {"before", old_name}, {"after", name}};
  CreateEvent("container-renamed", p.requester.username, host, data);
  ordered_json group;
  group["uuid"] = id;
  group["old_name"] = old_name;
  group["new_name"] = name;
  log::Info(change_record("tenant-renamed", p.requester, host, ordered_json::object(), group));
  push("container-renamed", p.requester.id, {{"uuid", id}, {"name", old_name}, {"before", old_name}, {"after", name}});
}

void report_changes(const UpdateTenantParams& p, const Tenant& stored, const changes& done) {
  report_apps(p, done.installed, "app-installed", "container-app-installed");
  report_apps(p, done.removed, "app-removed", "container-app-removed");
  if (done.owner) {
    report_change(p, "container-owner-changed", "tenant-owner-changed", "previous-owner", "new-owner",
                  done.old_owner.displayname, done.new_owner.displayname, {{"owner", done.new_owner.id}});
  }
  if (done.system_name) {
    report_change(p, "container-system-name-changed", "tenant-system-name-changed", "previous-system-name",
                  "new-system-name", stored.system_name, done.new_system_name);
  }
  if (p.resource_plan != stored.resource_plan_id) {
    report_change(p, "container-resource-plan-changed", "tenant-resource-plan-changed", "previous-resource-plan",
                  "new-resource-plan", plan_name(stored.resource_plan_id), plan_name(p.resource_plan));
  }
  if (done.renamed) report_rename(p, stored.name);
}

void update_body(Task& task, const update& u) {
  const UpdateTenantParams& p = u.params;
  const std::string& id = p.id;
  const std::string& name = p.name;
  const std::string& requester = p.requester.id;

  push("updating-container", requester, {{"task_id", task.ID()}, {"uuid", id}, {"name", name}});
  // A row an interrupted task left is settled first: the update compares
  // with the tenant as that leaves it.
  SettleTaskOfTenant(id, task.ID());
  std::optional<Tenant> found = GetTenant(id);
  if (!found) {
    task.EndQuietly();
    return;
  }
  const Tenant stored = *found;
  changes done;
  done.old_owner = cached_user(stored.reseller_id);
  done.new_owner = cached_user(p.owner);

  // Checked again once no other body runs: a row written since the request.
  if (name != stored.name) RefuseRecordedName(name, id);
  std::shared_ptr<run_state> state = journal_and_undo_run_state(task, p, stored);
  change_details(task, p, stored);
  done.renamed = name != stored.name;
  if (done.renamed) rename_tenant(task, stored, name, state);
  change_limits(task, u, stored, state);
  done.new_system_name = p.system_name.empty() ? stored.serial_number : p.system_name;
  done.system_name = change_system_name(task, p, stored, done.new_system_name, *state);
  change_routing(u, stored);
  done.installed = install_wanted(task, u, stored, state);
  done.removed = remove_unwanted(task, u, stored, state);
  restore_run_state(name, *state);

  // The owner changes when the two cached users, the stored owner and the
  // requested one (a missing user counts as the empty one), differ. The
  // owner as the request names it is stored before anything is reported: the
  // store refuses a Reseller removed since the request was checked, which
  // fails the update instead of storing an owner that no longer exists.
  done.owner = done.new_owner.id != done.old_owner.id;
  if (done.owner) SetTenantOwner(id, p.owner);

  report_changes(p, stored, done);
  // A mark that stays keeps the row too: the next scan settles the update
  // (to the end it has reached) and takes the mark away.
  Error unmarked = AsError([&] { lxc->SetUserKey(name, kTaskUnderWayKey, ""); });
  if (unmarked) {
    log::Debug("Error clearing the task mark of container %s: %v", name, *unmarked);
    task.KeepJournal();
  }
  task.EndWith("container-updated", {{"task_id", task.ID()}, {"uuid", id}, {"name", name}});
}

}  // namespace

std::shared_ptr<Task> TenantOperations::UpdateTenant(UpdateTenantParams params) {
  require_interface();
  check_name_length(params.name);
  check_app_dependencies(params.apps);
  auto u = std::make_shared<update>();
  u->services = ConvertServices(params.id, params.services);
  u->entries = ConvertWhitelist(params.whitelist, u->services);
  auto [held_entries, held_services] = GetTenantWhitelist(params.id);
  check_mapped_ports(u->services, u->entries, mapped_ports(held_services, held_entries));
  apply_plan(params);
  std::optional<Tenant> tenant = GetTenant(params.id);
  if (!tenant || !MayActOnTenant(params.requester, *tenant, PermUpdateAnyContainer))
    throw NewError("Tenant does not exist");
  check_held_lists(params.requester, params.did_routes, ListTenantDIDRoutes(params.id).size(), u->entries,
                   held_entries.size());
  if (!params.requester.tenant_id.empty()) {
    check_tenant_key_update(params, *tenant, u->services);
    // A named plan's limits may have changed since the tenant got them; the
    // tenant keeps those it has.
    params.diskspace = tenant->diskspace;
    params.memory = tenant->memory;
    params.cpu = tenant->cpu;
  }
  // A new name only: a pair stored before names were compared without case
  // keeps its other updates, and the rename that parts it. Before the
  // capacity checks, as a creation's; a tenant's own key renames nothing.
  if (params.name != tenant->name) RefuseTenantNameTwin(params.name, params.id);
  // Without the "any" permission the owner stays: a Reseller's own tenant is
  // already its own, and a tenant's own key cannot hand its tenant to anybody.
  if (!HasPermission(params.requester.role, PermUpdateAnyContainer)) params.owner = tenant->reseller_id;
  ValidateTenant(updated_record(params), ReadHostCapacity());
  // Refused here, as the store's unique name would refuse it in the body,
  // before the rename has stopped the running tenant.
  if (std::optional<Tenant> holder = TenantWithName(params.name); holder && holder->id != params.id)
    throw NewError("UNIQUE constraint failed: containers.name");
  // A name an unsettled row of another tenant gives may still be that
  // tenant's on the host, as at a creation.
  if (params.name != tenant->name) RefuseRecordedName(params.name, params.id);
  ValidateTenantDIDRoutes(params.id, params.did_routes, did_overlap(params.requester));
  std::string requester = params.requester.id;
  u->params = std::move(params);
  return queue_.Create(
      "update-container", requester, [u](Task& task) { update_body(task, *u); },
      TaskOptions::Announced(u->params.id, waiting_bound(u->params.requester)));
}

}  // namespace vo
