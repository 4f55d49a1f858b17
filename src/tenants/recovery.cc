// Settling the journal of tenant tasks: each row of a body that never ended
// is finished or undone from what it names and what the host holds now.
#include "tenants/recovery.h"

#include <optional>
#include <vector>

#include "auth/api_keys.h"
#include "core/log.h"
#include "core/text.h"
#include "core/util.h"
#include "host/apache.h"
#include "host/firewall.h"
#include "host/kamailio.h"
#include "host/lxc.h"
#include "host/shell.h"
#include "store/app_table.h"
#include "store/did_routes.h"
#include "store/tenant_tasks.h"
#include "store/tenants.h"
#include "store/users.h"
#include "tenants/configure.h"
#include "tenants/dial_plan.h"
#include "tenants/firewall.h"
#include "tenants/report.h"
#include "tenants/tenant_operations.h"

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
  for (const LxdInstance& c : lxc->Instances()) names.insert(c.name);
  return names;
}

std::optional<LxdInstance> listed(const std::string& name) {
  for (LxdInstance& c : lxc->Instances())
    if (c.name == name) return std::move(c);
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
  Try([] { RebuildDialPlan(); }).Catch([&](const WrappedError& e) {
    log::Error(audit("CONFIGURATION", "tenant-dial-plan-rebuild-failed", journal_user(t), "", t.id, name,
                     {{"error", e.message()}}));
  });
}

// The container that the creation of tenant ID marked as finished with it,
// under whatever name it carries now.
std::optional<LxdInstance> finished_for(const std::string& id) {
  for (LxdInstance& c : lxc->Instances())
    if (c.config.created_for == id) return std::move(c);
  return std::nullopt;
}

// A creation whose container carries its finished mark ran to its end, and
// its row outlived it (the journal delete failed, or the database was
// restored from a copy taken while the body ran). The tenant is kept whole:
// what the store may lack of it is taken from the container, and its site
// and the firewall are written again. Nothing is removed.
settled keep_creation(const TenantTask& t, const std::optional<Tenant>& stored, const LxdInstance& c, settled& s) {
  const std::string& name = c.name;
  s.name = name;
  s.found += ", container " + name + " marked as finished by this creation";
  if (!stored) {
    s.done = "creation had finished; the container is left as it is";
    return s;
  }
  const bool running = c.status == "Running";
  if (stored->name != name && own_name(name, t.id)) {
    SetTenantName(t.id, name);
    s.done += "stored name " + name + "; ";
  }
  if (stored->status == "uninitialized") {
    SetTenantStatus(t.id, running ? "running" : "stopped");
    s.done += "stored status set; ";
  }
  if (running && stored->ip4_address.empty()) SetTenantAddress(t.id, c.IP4Address());
  // A store copied before the creation gave the tenant its key holds none of
  // it: the tenant gets a new one. The key file first, then the store: a
  // settlement ended between the two leaves the tenant without a stored key,
  // so the next one gives it a key again; stored first, the tenant would keep
  // a key its file does not hold.
  // The key is named after the tenant, as a new key given later is: the
  // serial the container reports only encrypts the key file, and its root may
  // set it to anything.
  if (running && stored->api_key_name.empty()) {
    const std::string serial = lxc->SerialNumber(name);
    if (serial.empty()) throw NewError("the container reports no serial to encrypt its key file under");
    const std::string key = Util::RandomString();
    lxc->PushAPIKeyToTenant(name, serial, key);
    TenantApiKeyDel(t.id);
    TenantApiKeyAdd(t.id, "tenant-" + t.id, key, kRoleSystemOwner);
    s.done += "API key given; ";
  }
  GenerateVirtualHost(t.id);
  apache->Apply();
  ApplyFirewall();
  s.done += "creation had finished: tenant kept, site and firewall rebuilt";
  return s;
}

settled undo_creation(const TenantTask& t, settled& s) {
  std::optional<Tenant> stored = GetTenant(t.id);
  const std::string name = stored ? stored->name : t.name;
  std::set<std::string> names = lxd_names();
  s = settled{name, stored_text(stored) + ", " + container_text(names, name), ""};
  if (std::optional<LxdInstance> c = finished_for(t.id)) return keep_creation(t, stored, *c, s);
  // A container LXD held before the creation began, and what goes with its
  // name, are not the creation's to remove.
  if (t.container_held) s.found += " held before the creation";
  if (own_name(name, t.id) && !t.container_held) {
    apache->RemoveSite(name);
    if (names.contains(name)) lxc->Remove(name);
    remove_sip_domain(journal_user(t), "", t.id, name);
  }
  // The key only once its container is gone: a failure above keeps it.
  TenantApiKeyDel(t.id);
  DeleteTenantRows(t.id);
  apache->Apply();
  ApplyFirewall();
  s.done = "creation undone: site, container, SIP proxy rows, API key and stored tenant removed";
  return s;
}

// A removal's row names the tenant's stored name and, when it took over an
// update that had moved the container half way, the other name the tenant's
// pieces may be under (`new_name`).
settled finish_removal(const TenantTask& t) {
  std::optional<Tenant> stored = GetTenant(t.id);
  const std::string& name = t.name;
  std::set<std::string> names = lxd_names();
  settled s{name, stored_text(stored) + ", " + container_text(names, name), ""};
  std::vector<std::string> under = {name};
  if (!t.new_name.empty() && t.new_name != name) {
    under.push_back(t.new_name);
    s.found += ", " + container_text(names, t.new_name);
  }
  // The removal marks the container before its first step: a container
  // without the mark was never touched by it (the row is stale, from a
  // database restored from a copy), and the tenant stays as it is. Under the
  // other name only a marked container is the tenant's.
  std::set<std::string> own;
  for (const std::string& n : under) {
    if (!own_name(n, t.id)) continue;
    own.insert(n);
    if (!names.contains(n)) continue;
    std::optional<LxdInstance> c = listed(n);
    const bool marked = c && c->config.task_under_way == "remove";
    if (n == name && !marked && c) {
      s.found += " without a removal under way";
      s.done = "removal never began on the host: tenant kept";
      return s;
    }
    if (!marked) names.erase(n);
  }
  // Routes that went with the stored tenant may still be in the dial plan.
  bool rebuild = !stored || !ListTenantDIDRoutes(t.id).empty();
  for (const std::string& n : own) {
    apache->RemoveSite(n);
    if (names.contains(n)) lxc->Remove(n);
  }
  TenantApiKeyDel(t.id);
  DeleteTenantRows(t.id);
  for (const std::string& n : own) remove_sip_domain(journal_user(t), "", t.id, n);
  apache->Apply();
  if (rebuild) rebuild_dial_plan(t, name);
  ApplyFirewall();
  s.done = "removal finished: site, container, API key, stored tenant and SIP proxy rows removed";
  return s;
}

// SIP rows under NAME; a database that cannot be read stops the settlement
// before anything changes, and says so in what it found.
KamailioDomain sip_rows(const std::string& name, settled& s) {
  KamailioDomain rows = kamailio->GetDomain(name);
  if (rows.Unreadable()) {
    s.found += ", SIP proxy rows of " + name + " could not be read";
    throw *rows.error;
  }
  s.found += (rows.Found() ? ", SIP proxy rows " : ", no SIP proxy rows ") + name;
  return rows;
}

// The one name an interrupted update leaves the tenant under, from where its
// pieces are: the name LXD carries, except that a container under the new
// name whose SIP rows are still under the old one only (the rename stopped
// half way, or its undo pass began to rename back) goes back to the old name.
// Without a container, the name the rows carry; without either, the stored one.
std::string end_name(const TenantTask& t, const Tenant& stored, const std::set<std::string>& names,
                     const KamailioDomain& at_old, const KamailioDomain& at_new) {
  const std::string& old_name = t.name;
  const std::string& new_name = t.new_name.empty() ? t.name : t.new_name;
  if (names.contains(old_name)) return old_name;
  if (names.contains(new_name)) return at_new.Missing() && at_old.Found() ? old_name : new_name;
  if (at_new.Found() && new_name != old_name) return new_name;
  if (at_old.Found()) return old_name;
  return stored.name;
}

// The tenant's container under either name of an update's row (the row's
// name first), and whether it carries the mark of an update under way.
struct update_evidence {
  std::optional<LxdInstance> container;
  bool marked = false;
};

update_evidence find_update_evidence(const TenantTask& t, const std::vector<LxdInstance>& instances) {
  update_evidence found;
  const std::string& new_name = t.new_name.empty() ? t.name : t.new_name;
  for (const std::string& name : {t.name, new_name}) {
    for (const LxdInstance& c : instances) {
      if (c.name != name || !own_name(name, t.id)) continue;
      if (!found.container) found.container = c;
      found.marked = found.marked || c.config.task_under_way == "update";
    }
  }
  return found;
}

// A row whose container carries no mark of an update never changed the host
// (a database restored from a copy taken while an update ran, which has
// ended since): nothing is stopped, renamed or removed. The tenant is kept
// as LXD shows it, its stored name and status taken from the container, and
// its site and the firewall are written again.
settled keep_update_as_found(const TenantTask& t, const Tenant& stored, const LxdInstance& c, settled& s) {
  s.found += ", container " + c.name + " without an update under way";
  if (stored.name != c.name) {
    SetTenantName(t.id, c.name);
    s.done += "stored name " + c.name + "; ";
  }
  s.name = c.name;
  const std::string status = c.status == "Running" ? "running" : "stopped";
  if (stored.status != status) {
    SetTenantStatus(t.id, status);
    s.done += "stored status " + status + "; ";
  }
  GenerateVirtualHost(t.id);
  if (!stored.ip4_address.empty()) apache->EnableSite(c.name);
  apache->Apply();
  ApplyFirewall();
  s.done += "update never began on the host: tenant kept " + status + " as LXD has it, site and firewall rebuilt";
  return s;
}

// The add-on packages as the stored add-ons want them: a package a stored
// add-on has is installed, one no stored add-on has is removed (as the undo
// of the update's add-on steps would). What the container answers never holds
// the settlement: a package that cannot be read (no package tool, an answer
// no tool gives, a container that cannot be asked) is not managed here and is
// left as it is, and an install or removal the container refuses is noted and
// left. A container stopped now is started for the reads only when the update
// began with it running (the settlement starts it at its end anyway): one
// that someone stopped is never started just to look.
void settle_packages(const TenantTask& t, const Tenant& stored, const std::string& name, settled& s) {
  std::map<std::string, bool> wanted;  // package -> a stored add-on has it
  for (const auto& [key, app] : app_table) {
    if (app.package_name.empty()) continue;
    auto row = stored.apps.find(key);
    wanted[app.package_name] = wanted[app.package_name] || (row != stored.apps.end() && row->second.active);
  }
  std::optional<LxdInstance> c = listed(name);
  if (!c) return;
  if (c->status != "Running") {
    if (!t.running) {
      s.found += ", packages of stopped " + name + " not read";
      return;
    }
    lxc->Start(name);
  }
  for (const auto& [package, want] : wanted) {
    PackageRead read = lxc->ReadPackage(name, package);
    if (read.state == PackageRead::State::kUnmanaged) {
      s.found += ", no package manager in " + name;
      return;
    }
    if (!read.Installed() && !read.Absent()) {
      s.found += ", package " + package + " of " + name + " could not be read";
      if (read.error) s.found += " (" + log::Bounded(read.error->message()) + ")";
      continue;
    }
    const bool install = want && read.Absent();
    if (!install && (want || !read.Installed())) continue;
    s.found += install ? ", package " + package + " missing" : ", package " + package + " without its add-on";
    // What the adapter raises is the container's answer; anything else (the
    // process ending) passes on and leaves the row.
    Error refused;
    try {
      if (install) {
        lxc->InstallPackage(name, package);
      } else {
        lxc->RemovePackage(name, package);
      }
    } catch (const WrappedError& e) {
      refused = e;
    }
    const std::string action = install ? "installed" : "removed";
    if (refused) {
      s.done += "package " + package + " could not be " + action + " (" + log::Bounded(refused->message()) +
                "): left as it is; ";
    } else {
      s.done += "package " + package + " " + action + "; ";
    }
  }
}

// The stored limits and the run state the update began with; a root disk is
// resized only while the container is stopped.
void settle_limits_and_run_state(const TenantTask& t, const Tenant& stored, const LxdInstance& c, settled& s) {
  const std::string& name = c.name;
  bool running = c.status == "Running";
  if (running && c.DiskspaceLimit() != stored.diskspace) {
    lxc->Stop(name);
    running = false;
  }
  lxc->SetResourceLimit(name, stored.diskspace, stored.memory, stored.cpu);
  if (t.running && !running) lxc->Start(name);
  if (!t.running && running) lxc->Stop(name);
  s.done += "stored limits set, ";
  s.done += t.running ? "running" : "stopped";
  s.done += " as before; ";
}

// The container and the SIP rows under the end name, and the container's
// own setup naming it; returns the rows.
KamailioDomain settle_names(const TenantTask& t, const std::string& name, std::set<std::string>& names,
                            const KamailioDomain& at_old, const KamailioDomain& at_new, settled& s) {
  const std::string& old_name = t.name;
  const std::string new_name = t.new_name.empty() ? t.name : t.new_name;
  const bool renamed = new_name != old_name;
  const std::string other = name == old_name ? new_name : old_name;
  // LXD: the container under the end name (only a rename back moves it).
  if (renamed && !names.contains(name) && names.contains(other) && own_name(other, t.id)) {
    lxc->Rename(other, name, at_old.domain);
    names = lxd_names();
    s.done += "container renamed back to " + name + "; ";
  }
  // The SIP rows under the end name.
  KamailioDomain rows = name == old_name ? at_old : at_new;
  const KamailioDomain& away = name == old_name ? at_new : at_old;
  if (renamed && rows.Missing() && away.Found()) {
    kamailio->RenameDomain(other, name, away.domain);
    rows = away;
    s.done += "SIP proxy rows moved to " + name + "; ";
  } else if (renamed && rows.Found() && away.Found() && own_name(other, t.id)) {
    remove_sip_domain(journal_user(t), "", t.id, other);
    s.done += "SIP proxy rows of " + other + " removed; ";
  }
  const std::string domain = rows.Found() ? rows.domain : PublishedDomain();
  // The container's own setup names it, and its rows route to it.
  if (names.contains(name) && (renamed || rows.Missing())) {
    lxc->Start(name);
    if (renamed) {
      lxc->NameInside(name, other, domain);
      s.done += "container set up for " + name + "; ";
    }
    if (rows.Missing()) {
      PointTenantSipRows(name, domain, lxc->Configure(name, domain));
      s.done += "SIP proxy rows made; ";
    }
  }
  return rows;
}

// An update is settled by bringing every piece to the tenant under one name
// with its stored details; every step reads its piece first or is harmless to
// repeat, so a settlement stopped anywhere (killed, or a peer down) is
// finished by the next one. Only a container that carries the update's mark
// is stopped, renamed or has packages removed; the mark goes last.
settled settle_update(const TenantTask& t, settled& s) {
  std::optional<Tenant> stored = GetTenant(t.id);
  s = settled{stored ? stored->name : t.name, stored_text(stored), ""};
  if (!stored) {
    s.done = "nothing to do";
    return s;
  }
  const std::string& old_name = t.name;
  const std::string new_name = t.new_name.empty() ? t.name : t.new_name;
  const bool renamed = new_name != old_name;
  const std::vector<LxdInstance> instances = lxc->Instances();
  std::set<std::string> names;
  for (const LxdInstance& c : instances) names.insert(c.name);
  s.found += ", " + container_text(names, old_name);
  if (renamed) s.found += ", " + container_text(names, new_name);
  update_evidence evidence = find_update_evidence(t, instances);
  if (evidence.container && !evidence.marked) return keep_update_as_found(t, *stored, *evidence.container, s);
  if (evidence.marked) s.found += " marked as under way";
  // A name another stored tenant holds now (renamed onto it since) is passed
  // over: its container and its SIP rows are that tenant's.
  const bool old_own = own_name(old_name, t.id), new_own = own_name(new_name, t.id);
  if (!old_own) names.erase(old_name);
  if (!new_own) names.erase(new_name);
  const KamailioDomain none{"", KamailioNotConfiguredError(old_name)};
  const KamailioDomain at_old = old_own ? sip_rows(old_name, s) : none;
  const KamailioDomain at_new = !renamed ? at_old : new_own ? sip_rows(new_name, s) : none;
  std::string name = end_name(t, *stored, names, at_old, at_new);
  if (!own_name(name, t.id)) name = name == old_name ? new_name : old_name;
  if (!own_name(name, t.id)) throw NewError("Tenant name %s is held by another tenant", name);
  const std::string other = name == old_name ? new_name : old_name;
  s.name = name;

  // A settlement that cannot finish leaves the run state as it found it:
  // a container it started for a step is stopped again.
  const bool found_running = evidence.container && evidence.container->status == "Running";
  try {
    settle_names(t, name, names, at_old, at_new, s);
    if (stored->name != name) {
      SetTenantName(t.id, name);
      s.done += "stored name " + name + "; ";
    }
    if (renamed && own_name(other, t.id)) apache->RemoveSite(other);
    if (names.contains(name)) settle_packages(t, *stored, name, s);
    if (std::optional<LxdInstance> c = listed(name)) settle_limits_and_run_state(t, *stored, *c, s);
  } catch (...) {
    if (!found_running) {
      Try([&] {
        for (const std::string& n : {old_name, new_name})
          if (names.contains(n) && own_name(n, t.id) && lxc->IsRunning(n)) lxc->Stop(n);
      }).Catch([&](const WrappedError& e) { log::Debug("Error stopping container %s again: %v", name, e); });
    }
    throw;
  }
  GenerateVirtualHost(t.id);
  if (!stored->ip4_address.empty()) apache->EnableSite(name);
  apache->Apply();
  ApplyFirewall();
  rebuild_dial_plan(t, name);
  if (names.contains(name)) lxc->SetUserKey(name, kTaskUnderWayKey, "");
  s.done += "site, firewall and dial plan rebuilt";
  return s;
}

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
