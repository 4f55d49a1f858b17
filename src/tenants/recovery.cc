// Settling the journal of tenant tasks: each row of a body that never ended
// is finished or undone from what it names and what the host holds now.
#include "tenants/recovery.h"

#include <optional>
#include <vector>

#include "auth/api_keys.h"
#include "core/log.h"
#include "host/apache.h"
#include "host/firewall.h"
#include "host/kamailio.h"
#include "host/lxc.h"
#include "store/did_routes.h"
#include "store/tenant_tasks.h"
#include "store/tenants.h"
#include "tenants/actions.h"
#include "tenants/configure.h"
#include "tenants/report.h"

namespace vo {
namespace {

using namespace tenant_report;

// What a settlement found and what it did, for the event row and the record;
// `name` is the tenant's name once settled.
struct settled {
  std::string name;
  std::string found;
  std::string done;
};

User journal_user(const TenantTask& t) {
  User user;
  user.username = t.user;
  return user;
}

std::set<std::string> lxd_names() {
  std::set<std::string> names;
  for (const LxdInstance& c : lxc->Instances()) names.insert(c.Name);
  return names;
}

std::optional<LxdInstance> listed(const std::string& name) {
  for (LxdInstance& c : lxc->Instances())
    if (c.Name == name) return std::move(c);
  return std::nullopt;
}

// No other stored tenant holds the name (one made since may have taken it).
bool own_name(const std::string& name, const std::string& id) {
  std::optional<Tenant> holder = TenantWithName(name);
  return !holder || holder->id == id;
}

std::string stored_text(const std::optional<Tenant>& stored) {
  return stored ? "tenant stored with status " + stored->status : "tenant not stored";
}

std::string container_text(const std::set<std::string>& names, const std::string& name) {
  return (names.contains(name) ? "container " : "no container ") + name;
}

void rebuild_dial_plan(const TenantTask& t, const std::string& name) {
  Try([] { kamailio->ApplyDID(); }).Catch([&](const WrappedError& e) {
    log::Error(audit("CONFIGURATION", "tenant-dial-plan-rebuild-failed", journal_user(t), "", t.id, name,
                     {{"error", e.message()}}));
  });
}

settled undo_creation(const TenantTask& t) {
  std::optional<Tenant> stored = GetTenant(t.id);
  const std::string name = stored ? stored->name : t.name;
  std::set<std::string> names = lxd_names();
  settled s{name, stored_text(stored) + ", " + container_text(names, name), ""};
  if (own_name(name, t.id)) {
    apache->RemoveContainer(name);
    if (names.contains(name)) lxc->Remove(name);
    remove_sip_domain(journal_user(t), "", t.id, name);
  }
  // The key only once its container is gone: a failure above keeps it.
  (void)TenantApiKeyDel(t.id);
  DeleteTenantRows(t.id);
  apache->Apply();
  firewall->Apply();
  s.done = "creation undone: site, container, SIP proxy rows, API key and stored tenant removed";
  return s;
}

settled finish_removal(const TenantTask& t) {
  std::optional<Tenant> stored = GetTenant(t.id);
  const std::string& name = t.name;
  std::set<std::string> names = lxd_names();
  settled s{name, stored_text(stored) + ", " + container_text(names, name), ""};
  // Routes that went with the stored tenant may still be in the dial plan.
  bool rebuild = !stored || !ListTenantDIDRoutes(t.id).empty();
  bool own = own_name(name, t.id);
  if (own) {
    apache->RemoveContainer(name);
    if (names.contains(name)) lxc->Remove(name);
  }
  (void)TenantApiKeyDel(t.id);
  DeleteTenantRows(t.id);
  if (own) remove_sip_domain(journal_user(t), "", t.id, name);
  apache->Apply();
  if (rebuild) rebuild_dial_plan(t, name);
  firewall->Apply();
  s.done = "removal finished: site, container, API key, stored tenant and SIP proxy rows removed";
  return s;
}

// The name an interrupted update leaves the tenant under: LXD's. A container
// under the new name whose SIP rows still carry the old one was stopped half
// way through its rename: it is renamed back, which makes its configuration
// (host name, provisioning host, proxy file, SIP rows) whole again.
std::string settle_name(const TenantTask& t, const Tenant& stored, settled& s) {
  std::set<std::string> names = lxd_names();
  const std::string& old_name = t.name;
  const std::string& new_name = t.new_name.empty() ? t.name : t.new_name;
  if (names.contains(old_name)) {
    s.found += ", container " + old_name;
    return old_name;
  }
  if (!names.contains(new_name)) {
    s.found += ", no container " + old_name + " or " + new_name;
    return stored.name;
  }
  s.found += ", container " + new_name;
  KamailioDomain rows = kamailio->GetDomain(old_name);
  if (rows.error) return new_name;
  s.found += ", SIP proxy rows " + old_name;
  kamailio->RenameDomain(old_name, new_name, rows.domain);
  RenameTenantContainer(new_name, old_name);
  s.done += "renamed back to " + old_name + "; ";
  return old_name;
}

settled settle_update(const TenantTask& t) {
  std::optional<Tenant> stored = GetTenant(t.id);
  settled s{stored ? stored->name : t.name, stored_text(stored), ""};
  if (!stored) {
    s.done = "nothing to do";
    return s;
  }
  const std::string name = settle_name(t, *stored, s);
  s.name = name;
  if (stored->name != name) {
    SetTenantName(t.id, name);
    s.done += "stored name " + name + "; ";
  }
  for (const std::string& other : {t.name, t.new_name}) {
    if (!other.empty() && other != name && own_name(other, t.id)) apache->RemoveContainer(other);
  }
  if (std::optional<LxdInstance> c = listed(name)) {
    // The stored limits; a root disk is resized only while the container is stopped.
    bool running = c->Status == "Running";
    if (running && c->DiskspaceLimit() != stored->diskspace) {
      lxc->Stop(name);
      running = false;
    }
    lxc->SetResourceLimit(name, stored->diskspace, stored->memory, stored->cpu);
    if (t.running && !running) lxc->Start(name);
    if (!t.running && running) lxc->Stop(name);
    s.done += "stored limits set, ";
    s.done += t.running ? "running" : "stopped";
    s.done += " as before; ";
  }
  apache->GenerateVirtualHost(t.id);
  if (!stored->ip4_address.empty()) apache->EnableContainer(name);
  apache->Apply();
  firewall->Apply();
  rebuild_dial_plan(t, name);
  s.done += "site, firewall and dial plan rebuilt";
  return s;
}

settled run_again(const TenantTask& t) {
  std::optional<Tenant> stored = GetTenant(t.id);
  settled s{stored ? stored->name : t.name, stored_text(stored), "nothing to do"};
  if (!stored) return s;
  // The step deletes the row when it ends, raised or not; a failed one is
  // recorded again, to be tried again.
  Error failed = AsError([&] {
    if (t.kind == "start") {
      actions().start_tenant(journal_user(t), "", t.id, 0);
    } else {
      actions().stop_tenant(journal_user(t), "", t.id, 0);
    }
  });
  if (failed) {
    RecordTenantTask(t);
    throw *failed;
  }
  s.done = t.kind == "start" ? "started" : "stopped";
  return s;
}

settled settle_row(const TenantTask& t) {
  if (t.kind == "create") return undo_creation(t);
  if (t.kind == "remove") return finish_removal(t);
  if (t.kind == "update") return settle_update(t);
  if (t.kind == "start" || t.kind == "stop") return run_again(t);
  return settled{t.name, "a task of unknown kind " + t.kind, "record dropped"};
}

void settle(const TenantTask& t) noexcept {
  std::optional<settled> s;
  Error failed = AsError([&] { s = settle_row(t); });
  if (failed) {
    log::Error(audit("OPERATION", "tenant-task-recovery-failed", journal_user(t), "", t.id, t.name,
                     {{"task", t.kind}, {"error", failed->message()}}));
    return;
  }
  Error reported = AsError([&] {
    CreateEvent("tenant-task-recovered", t.user, "",
                EventData{{"uuid", t.id}, {"name", s->name}, {"task", t.kind}, {"found", s->found}, {"done", s->done}});
    log::Warn(audit("OPERATION", "tenant-task-recovered", journal_user(t), "", t.id, s->name,
                    {{"task", t.kind}, {"found", s->found}, {"done", s->done}}));
    ClearTenantTask(t.id);
  });
  if (reported) log::Debug("Error recording the settled %s task of tenant %s: %v", t.kind, t.name, *reported);
}

}  // namespace

void SettleTenantTasks() noexcept {
  std::vector<TenantTask> rows;
  if (Error e = AsError([&] { rows = ListTenantTasks(); })) {
    log::Debug("Error reading the tenant task journal: %v", *e);
    return;
  }
  for (const TenantTask& t : rows) settle(t);
}

void RecordInterruptedCreations() noexcept {
  Error e = AsError([] {
    std::set<std::string> recorded = ListRecordedTenants().ids;
    for (const Tenant& c : ListTenants()) {
      if (c.status != "uninitialized" || recorded.contains(c.id)) continue;
      RecordTenantTask(TenantTask{c.id, "create", c.name, "", "", false, ""});
    }
  });
  if (e) log::Debug("Error recording the interrupted creations: %v", *e);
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
