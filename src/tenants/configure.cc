#include "tenants/configure.h"

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "host/apache.h"
#include "host/kamailio.h"
#include "host/lxc.h"
#include "host/system.h"
#include "plan/published_domain.h"
#include "plan/site.h"
#include "store/did_routes.h"
#include "store/init.h"
#include "store/tenant_tasks.h"
#include "store/tenants.h"
#include "store/whitelists.h"
#include "tenants/dial_plan.h"

namespace vo {
namespace {

// The site TenantSite decides for the tenant, written by the web front; a
// record that would change the configuration's text raises before anything
// of the tenant's is written.
void generate_site(const std::string& fqdn, const std::string& fqdn2, const Tenant& tenant,
                   const std::vector<std::string>& host_web_addresses) {
  VirtualHost site;
  try {
    site = TenantSite(fqdn, fqdn2, tenant, TenantWebAddresses(tenant.id), host_web_addresses);
  } catch (const std::exception& e) {
    log::Debug("Error generating virtual host for %s: %v", tenant.name, e);
    throw;
  }
  apache->GenerateVirtualHost(site);
}

Kamailio& sip_proxy() {
  if (!kamailio) throw NewError("no SIP proxy adapter");
  return *kamailio;
}

// The names that stored tenants and journal rows hold, in lower case: the
// SIP database compares domains without regard to case, so rows under
// "Acme" may be those of the tenant "acme".
std::set<std::string> held_names() {
  std::set<std::string> held;
  for (const Tenant& t : ListTenants()) held.insert(LowerAscii(t.name));
  for (const TenantTask& t : ListTenantTasks()) {
    held.insert(LowerAscii(t.name));
    if (!t.new_name.empty()) held.insert(LowerAscii(t.new_name));
  }
  return held;
}

// Whether the stored tenant of this name has DID routes, whose dial plan rows
// name the identifier of its SIP rows.
bool has_did_routes(const std::string& name) {
  std::optional<Tenant> tenant = TenantWithName(name);
  return tenant && !ListTenantDIDRoutes(tenant->id).empty();
}

// The undo of a rename (see RenameTenantContainer with a task); returns
// whether LXD carries the container under its old name again, running.
bool take_rename_back(const std::string& old_name, const std::string& new_name) {
  std::set<std::string> names;
  for (const LxdInstance& c : lxc->Instances()) names.insert(c.name);
  if (names.contains(old_name)) {
    if (!lxc->IsRunning(old_name)) lxc->Start(old_name);
    return true;
  }
  if (!names.contains(new_name)) return false;
  // The rows are the rename's last step: the container may have moved
  // without them. Rows under the new name go back with the container; rows
  // still under the old name stay, and the container alone goes back. (Moving
  // such rows forward first, to take both back together, fails for good when
  // the proxy's database refuses the new name, as it refuses a name whose
  // rows another tenant holds in other letter case, and the container then
  // stayed under the new name.)
  KamailioDomain moved = sip_proxy().GetDomain(new_name);
  if (moved.Unreadable()) throw *moved.error;
  if (moved.Found()) {
    RenameTenantContainer(new_name, old_name);  // started by the rename back
    return true;
  }
  KamailioDomain registered = sip_proxy().GetDomain(old_name);
  if (registered.Unreadable()) throw *registered.error;
  lxc->Rename(new_name, old_name, registered.domain);  // started by the rename back
  return true;
}

}  // namespace

// Rows that route to the address are kept, under whichever domain they were
// made (a tenant whose site went missing). Rows that route elsewhere are those
// of an earlier tenant of this name whose removal could not clean them up:
// they are made again, or its calls would go to the old address.
void PointTenantSipRows(const std::string& name, const std::string& domain, const std::string& address) {
  std::map<std::string, KamailioRows> found = sip_proxy().GetRows({name});
  const KamailioRows* rows = found.contains(name) ? &found[name] : nullptr;
  if (rows && KamailioRowsPointAt(*rows, name, rows->domain, address)) return;
  RemoveStraySipRows(name, address);
  if (PointKamailioDomain(sip_proxy(), rows, name, domain, address) && has_did_routes(name)) {
    RebuildDialPlan();
  }
}

std::vector<std::string> UnheldSipNames(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  const std::set<std::string> held = held_names();
  std::vector<std::string> unheld;
  for (const std::string& name : names)
    if (!held.contains(LowerAscii(name))) unheld.push_back(name);
  return unheld;
}

std::vector<std::string> StraySipNames(const std::string& name, const std::string& address) {
  std::vector<std::string> others;
  for (const std::string& other : sip_proxy().NamesOnAddress(address))
    if (other != name) others.push_back(other);
  return UnheldSipNames(others);
}

void RemoveStraySipRows(const std::string& name, const std::string& address) {
  for (const std::string& other : StraySipNames(name, address)) {
    if (Error e = sip_proxy().RemoveDomain(other); e && !KamailioNotConfigured(e)) throw *e;
  }
}

std::string PublishedDomain() {
  return PublishedDomain(Fqdn2(), [] {
    if (!host_system) throw NewError("no host system adapter");
    return host_system->FQDN();
  });
}

void GenerateVirtualHost(const std::string& id) {
  std::optional<Tenant> tenant = FetchTenant(id);
  if (!tenant) return;
  std::string fqdn = host_system->FQDN();
  std::vector<std::string> host_addresses = HostWebAddresses(ListHostWhitelist());
  generate_site(fqdn, Fqdn2(), *tenant, host_addresses);
}

void GenerateVirtualHosts() {
  std::string fqdn = host_system->FQDN();
  std::vector<std::string> host_addresses = HostWebAddresses(ListHostWhitelist());
  for (const Tenant& tenant : ListTenants()) generate_site(fqdn, Fqdn2(), tenant, host_addresses);
}

void GenerateHostWhitelist() { apache->GenerateHostWhitelist(HostWhitelistInclude(ListHostWhitelist())); }

void ConfigureTenant(const std::string& name) {
  if (apache->HasSite(name)) return;
  std::string domain = PublishedDomain();
  // The adapter waits for the address: without one the rows would get the
  // domain "" and the destination "sip::5060".
  std::string address = lxc->Configure(name, domain);
  PointTenantSipRows(name, domain, address);
}

void RenameTenantContainer(const std::string& old_name, const std::string& new_name) {
  KamailioDomain registered = sip_proxy().GetDomain(old_name);
  if (registered.error) throw *registered.error;
  const std::string& domain = registered.domain;
  lxc->Rename(old_name, new_name, domain);
  sip_proxy().RenameDomain(old_name, new_name, domain);
}

void RenameTenantContainer(Task& task, const std::string& old_name, const std::string& new_name,
                           UndoAction taken_back) {
  task.Undo([old_name, new_name, taken_back] {
    if (take_rename_back(old_name, new_name)) taken_back();
  });
  RenameTenantContainer(old_name, new_name);
}

bool ContainerListed(const std::string& name) {
  for (const LxdInstance& listed : lxc->Instances())
    if (listed.name == name) return true;
  return false;
}

}  // namespace vo
