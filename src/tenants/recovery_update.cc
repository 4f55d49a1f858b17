// Settling an update's row: the one name the tenant ends under (the
// container, its SIP proxy rows and its own setup), the stored name, the
// stored limits and the run state the update began with, and the site, the
// firewall and the dial plan rebuilt; or the tenant kept as LXD has it when
// the update never began on the host. The add-on packages are
// recovery_packages.cc.
#include "tenants/recovery_parts.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "host/apache.h"
#include "host/firewall.h"
#include "host/kamailio.h"
#include "host/lxc.h"
#include "store/tenants.h"
#include "tenants/configure.h"
#include "tenants/firewall.h"
#include "tenants/report.h"

namespace vo::settlement {
namespace {

using namespace tenant_report;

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

}  // namespace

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

}  // namespace vo::settlement
