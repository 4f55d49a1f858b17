// Tenant creation: the synchronous checks, the conversion of the requested
// services and whitelist, and the task body that provisions the tenant.
#include <map>
#include <set>

#include "auth/api_keys.h"
#include "core/log.h"
#include "core/text.h"
#include "core/util.h"
#include "host/apache.h"
#include "host/firewall.h"
#include "host/kamailio.h"
#include "host/lxc.h"
#include "server/request_members.h"
#include "store/app_table.h"
#include "store/resource_plans.h"
#include "store/tenant_apps.h"
#include "store/tenant_tasks.h"
#include "store/users.h"
#include "tenants/configure.h"
#include "tenants/firewall.h"
#include "tenants/host_capacity.h"
#include "tenants/recovery.h"
#include "tenants/report.h"
#include "tenants/request_checks.h"
#include "tenants/tenant_address.h"
#include "tenants/tenant_operations.h"

namespace vo {
namespace {

using namespace tenant_checks;
using namespace tenant_report;
using nlohmann::json;

// Deletes a stored tenant whose creation body never ran: the task was
// cancelled while it waited, or could not be made. Owned by the body's
// captures, so it acts when they are dropped.
class unprovisioned_tenant {
 public:
  explicit unprovisioned_tenant(std::string id) : id_(std::move(id)) {}
  ~unprovisioned_tenant() {
    if (provisioning_) return;
    Try([&] { vo::DeleteTenantRows(id_); }).Catch([&](const WrappedError& e) {
      log::Debug("Error removing unprovisioned tenant %s: %v", id_, e);
    });
  }
  unprovisioned_tenant(const unprovisioned_tenant&) = delete;
  unprovisioned_tenant& operator=(const unprovisioned_tenant&) = delete;
  void provisioning() { provisioning_ = true; }

 private:
  std::string id_;
  bool provisioning_ = false;
};

// Whether LXD holds a container of this name. A failed look-up counts as
// none: LXD then refuses the creation as well, and removing what is not there
// is no failure.
bool container_exists(const std::string& name) {
  bool found = false;
  (void)AsError([&] {
    lxc->Instance(name);
    found = true;
  });
  return found;
}

// What the body works on: the request as checked, the sizes the store kept and
// the converted lists.
struct creation {
  CreateTenantParams params;
  std::string id;
  double disk = 0, memory = 0, cpu = 0;
  WhitelistServices services;
  Whitelist entries;
};

// Add-ons, first pass: the one upgrade before the first add-on that needs it,
// each package, each stored row.
void install_apps(const creation& c) {
  const std::string& name = c.params.name;
  bool upgraded = false;
  for (const auto& [key, max] : c.params.apps) {
    auto app = app_table.find(key);
    if (app == app_table.end()) continue;
    if (!upgraded && needs_upgrade(key)) {
      upgraded = true;
      lxc->Upgrade(name);
    }
    if (!app->second.package_name.empty()) lxc->InstallPackage(name, app->second.package_name);
    EnableTenantApp(c.id, key, max);
  }
}

// Add-ons, second pass: the reports of every known key.
void report_apps(const creation& c) {
  const CreateTenantParams& p = c.params;
  for (const auto& [key, max] : p.apps) {
    if (!app_table.contains(key)) continue;
    CreateEvent("app-installed", p.requester.username, p.remote_address,
                EventData{{"uuid", c.id}, {"name", p.name}, {"app", key}});
    log::Info(audit("CONFIGURATION", "app-installed", p.requester, p.remote_address, c.id, p.name, {{"app", key}}));
  }
}

// The tenant's own API key, named after the serial read at its creation and
// paired with it by the store, stored and pushed into it. The name stays as
// stored: no later serial the tenant reports names or finds its key.
void give_api_key(const creation& c, const std::string& serial) {
  std::string key = Util::RandomString();
  // An empty serial names no key: none is added, and the push then fails.
  bool added = !serial.empty();
  if (added) TenantApiKeyAdd(c.id, serial, key, kRoleSystemOwner);
  try {
    lxc->PushAPIKeyToTenant(c.params.name, serial, key);
  } catch (...) {
    if (added) TenantApiKeyDel(c.id);
    throw;
  }
}

// What the creation's undo actions share with the body's steps.
struct undo_flags {
  bool firewall_touched = false;  // set once the firewall may hold rules of the tenant
  bool container_kept = false;    // set while the container's removal has not succeeded
};

// The owner and the plan as the creation's reports name them.
struct report_names {
  User owner;
  std::string plan;
};

// What the container reports of itself once it runs, as stored.
struct tenant_facts {
  std::string version;
  int64_t extensions = 0;
  std::string serial;
  std::string system_name;
};

// The journal row, and the undo that takes the stored tenant away again.
void journal_and_undo_store(Task& task, const creation& c, bool existed, const std::shared_ptr<undo_flags>& flags) {
  const CreateTenantParams& p = c.params;
  const std::string& id = c.id;
  const std::string& name = p.name;
  const std::string requester = p.requester.id;
  // Journal: a process ended before the body or its undo pass has ended,
  // or an undo step that failed, leaves the row, and start-up undoes the creation (tenants/recovery.h).
  task.Journal(TenantTask{id, "create", name, "", p.requester.username, false, "", existed});
  task.Undo([id, name, requester, flags] {
    // A container that could not be removed keeps its stored tenant, so that
    // the store and LXD agree and a removal can take both away later.
    if (flags->container_kept && ContainerListed(name))
      throw NewError("Tenant %s stays stored: its container was not removed", name);
    vo::DeleteTenantRows(id);
    push("container-removed", requester, {{"uuid", id}, {"name", name}});
    // A failed rebuild leaves the firewall stale, so the next scan rebuilds it.
    if (flags->firewall_touched) RebuildFirewall();
  });
}

// The container, made and configured, with its undo actions.
void make_container(Task& task, const creation& c, bool existed, const std::shared_ptr<undo_flags>& flags) {
  const CreateTenantParams& p = c.params;
  const std::string& name = p.name;
  // Registered before the step: a helper that made the container and then
  // failed leaves one that only this undo removes. A container that LXD held
  // before under this name (one the scan has not adopted yet; the journal row
  // says so too) is not this creation's to remove.
  task.Undo([name, existed, flags] {
    if (existed) return;
    flags->container_kept = true;
    lxc->Remove(name);
    flags->container_kept = false;
  });
  lxc->Create(name, p.image, c.disk, c.memory, c.cpu);

  ConfigureTenant(name);
  // Rows that cannot be removed fail the undo pass, which keeps the journal
  // row: the next scan's settlement removes them, or they would refuse the
  // rows of the next tenant that gets the address.
  task.Undo([name] {
    if (Error e = kamailio->RemoveDomain(name); e && !KamailioNotConfigured(e)) throw *e;
  });
  lxc->UpdateProvisionHost(name, PublishedDomain());
}

// The site and the firewall rules, with the site's undo.
void publish(Task& task, const creation& c, undo_flags& flags) {
  const std::string& name = c.params.name;
  // Registered before the step, which may write the site file and then fail
  // to link it; a site or link that is not there is no failure.
  task.Undo([name] {
    apache->RemoveSite(name);
    apache->Apply();
  });
  GenerateVirtualHost(c.id);
  apache->Apply();
  flags.firewall_touched = true;
  ApplyFirewall();
}

tenant_facts store_facts(const creation& c) {
  const std::string& id = c.id;
  const std::string& name = c.params.name;
  tenant_facts facts;
  facts.version = lxc->VersionNumber(name);
  SetTenantVersion(id, facts.version);
  facts.extensions = lxc->Extensions(name);
  SetTenantExtensions(id, facts.extensions);
  facts.serial = lxc->SerialNumber(name);
  facts.system_name = c.params.system_name.empty() ? facts.serial : c.params.system_name;
  SetTenantSerial(id, facts.serial);
  SetTenantSystemName(id, facts.system_name);
  return facts;
}

// The push the creation ends with.
void end_with_created(Task& task, const creation& c, const report_names& names, const tenant_facts& facts) {
  json apps = json::array();
  for (const auto& [key, max] : c.params.apps) apps.push_back(key);
  task.EndWith("container-created", {{"task_id", task.ID()},
                                     {"uuid", c.id},
                                     {"name", c.params.name},
                                     {"owner", names.owner.id},
                                     {"resource_plan", names.plan},
                                     {"status", "running"},
                                     {"system_name", facts.system_name},
                                     {"extensions", facts.extensions},
                                     {"version", facts.version},
                                     {"serial", facts.serial},
                                     {"reseller", names.owner.displayname},
                                     {"apps", apps}});
}

void create_body(Task& task, const creation& c) {
  const CreateTenantParams& p = c.params;
  const std::string& id = c.id;
  const std::string& name = p.name;
  const std::string requester = p.requester.id;
  const std::string host = p.remote_address;
  // A tenant removed before this body ran (between its creation and the start
  // of its task) gets no container: it would belong to no stored tenant.
  if (GetTenantName(id).empty()) throw NewError("Tenant does not exist");

  report_names names;
  names.owner = p.owner.empty() ? User{} : GetUser(p.owner).value_or(User{});
  names.plan = p.resource_plan.empty() ? "" : GetResourcePlanName(p.resource_plan);
  push("creating-container", requester,
       {{"task_id", task.ID()}, {"name", name}, {"owner", names.owner.id}, {"limit_name", names.plan}});

  auto flags = std::make_shared<undo_flags>();
  // Read before the journal row is written, which says so: a settlement after
  // a kill at any later point leaves a container LXD held before.
  const bool existed = container_exists(name);
  journal_and_undo_store(task, c, existed, flags);
  // Checked again once no other body runs; the undo takes the stored tenant away.
  RefuseRecordedName(name, id);
  make_container(task, c, existed, flags);

  // The whitelist and its port mappings before the status: a process ended
  // between the two leaves the row "uninitialized", never a running tenant
  // without the entries its creation asked for.
  SetTenantWhitelist(id, c.services, c.entries);
  SetTenantStatus(id, "running");
  // The address the helper gave the new container at its first start.
  SetTenantAddress(id, lxc->IP4Address(name));
  PublishTenantAddresses();

  publish(task, c, *flags);
  const tenant_facts facts = store_facts(c);

  CreateEvent("container-created", p.requester.username, host,
              EventData{{"uuid", id}, {"name", name}, {"owner", names.owner.id}, {"limit_name", names.plan}});
  log::Info(audit("CONFIGURATION", "tenant-created", p.requester, host, id, name));

  lxc->SetSystemName(name, facts.system_name);
  install_apps(c);
  report_apps(c);
  give_api_key(c, facts.serial);
  // The evidence that this creation finished with this container: a row the
  // journal still holds after it (a delete that failed below, or a database
  // copied while the body ran and restored later) is then settled by keeping
  // the tenant, never by undoing it.
  lxc->SetUserKey(name, kCreatedForKey, id);
  // The tenant is whole: the queue deletes the row now, and a delete that
  // fails leaves it for the next scan, which finds the creation finished.
  end_with_created(task, c, names, facts);
}

}  // namespace

WhitelistServices ConvertServices(const std::string& tenant_id, const std::vector<RequestedService>& requested) {
  WhitelistServices known = GetTenantWhitelist(tenant_id).second;
  std::map<std::string, const WhitelistService*> by_name;
  std::map<int64_t, const WhitelistService*> by_port;
  std::set<std::string> global_names;
  WhitelistServices result;
  for (const WhitelistService& s : known) {
    by_name[s.name] = &s;
    if (s.internal_port != 0) by_port[s.internal_port] = &s;
    if (s.global) {
      result.push_back(s);
      global_names.insert(s.name);
    }
  }
  for (const RequestedService& r : requested) {
    if (global_names.contains(r.name)) continue;
    if (auto named = by_name.find(r.name); named != by_name.end()) {
      WhitelistService s = *named->second;
      if (r.port != 0) s.internal_port = r.port;
      result.push_back(s);
    } else if (auto on_port = by_port.find(r.port); on_port != by_port.end()) {
      result.push_back(*on_port->second);
    } else if (r.port == 0) {
      throw NewError("Whitelist service %s is defined with port=0", r.name);
    } else {
      WhitelistService s;
      s.name = r.name;
      s.internal_port = r.port;
      result.push_back(s);
    }
  }
  ValidateWhitelistServices(result);
  return result;
}

Whitelist ConvertWhitelist(const std::vector<RequestedWhitelistEntry>& requested, const WhitelistServices& services) {
  Whitelist result;
  for (const RequestedWhitelistEntry& r : requested) {
    std::set<std::string> names;
    for (const std::string& n : r.services) names.insert(TrimSpace(n));
    WhitelistEntry e;
    e.description = r.description;
    e.address = r.address;
    for (const WhitelistService& s : services) e.enabled.push_back(names.contains(TrimSpace(s.name)));
    result.push_back(std::move(e));
  }
  ValidateWhitelist(result);
  return result;
}

CreatedTenant TenantOperations::CreateTenant(CreateTenantParams params) {
  if (params.image.empty()) throw NewError("Image name cannot be empty");
  if (!lxc->ValidImage(params.image)) throw NewError("Image name invalid");
  require_interface();
  check_name_length(params.name);
  check_app_dependencies(params.apps);
  apply_plan(params);
  RefuseRecordedName(params.name, "");

  Tenant record = requested_record(params);
  std::string id = vo::InsertTenant(record, ReadHostCapacity());

  auto c = std::make_shared<creation>();
  c->id = id;
  c->disk = record.diskspace;
  c->memory = record.memory;
  c->cpu = record.cpu;
  try {
    c->services = ConvertServices(id, params.services);
    c->entries = ConvertWhitelist(params.whitelist, c->services);
    check_mapped_ports(c->services, c->entries);
    check_held_lists(params.requester, {}, 0, c->entries, 0);
  } catch (...) {
    vo::DeleteTenantRows(id);
    throw;
  }
  std::string requester = params.requester.id;
  c->params = std::move(params);

  auto unprovisioned = std::make_shared<unprovisioned_tenant>(id);
  // A task that cannot be made drops the body, and with it the stored tenant.
  std::shared_ptr<Task> task = queue_.Create(
      "create-container", requester,
      [c, unprovisioned](Task& t) {
        unprovisioned->provisioning();
        create_body(t, *c);
      },
      TaskOptions::Announced(id));
  return {task, id};
}

}  // namespace vo
