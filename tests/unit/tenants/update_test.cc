/*
 * Tests the tenant update operation end to end against the fake host model: the checks that refuse
 * a request before any task exists, the host calls and stored changes a completed update makes,
 * the events, pushes and log records it reports, and the undo that follows a failure at any host
 * step. UpdateTenant runs the checks and returns a queued task, and `run` then executes the body,
 * which the model journals call by call. `calls_of` and `since` cut the journal at a mark so a
 * test sees only the calls of one update. `owned_state` snapshots the store row and every
 * container of the model, so a failed update can be compared whole against the state before it.
 * Several tests queue two tasks, or change the store between queuing and running, to show that the
 * body checks again what the queuing checks passed.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "store/did_routes.h"
#include "store/events.h"
#include "store/resource_plans.h"
#include "store/tenant_apps.h"
#include "store/tenant_tasks.h"
#include "tenants/request_checks.h"
#include "tenants/tenant_host.h"

namespace vo::testing {
namespace {

// What an update's undo actions restore, in a form that compares whole.
json owned_state(const std::string& id, HostModel& model) {
  // GetTenant yields no value once the rows are gone, and the null it returns then never equals a
  // snapshot of an existing tenant.
  std::optional<Tenant> t = GetTenant(id);
  if (!t) return nullptr;
  // An object even when empty, so a tenant with no active add-on compares as {} on both sides.
  json apps = json::object();
  // A disabled row stands for an add-on the tenant does not have.
  for (const auto& [key, app] : t->apps)
    if (app.active) apps[key] = app.max;
  // Owner, address, whitelist and DID routes are not in the snapshot, so comparisons of
  // owned_state do not check them.
  json stored = {
      {"name", t->name}, {"plan", t->resource_plan_id},   {"disk", t->diskspace},       {"memory", t->memory},
      {"cpu", t->cpu},   {"system_name", t->system_name}, {"company", t->company_name}, {"notes", t->notes},
      {"apps", apps}};
  // The lock is held until the return, so the host part is read in one consistent pass while the
  // fake host may change the model.
  std::lock_guard g(model.mutex);
  json host = json::object();
  // Every container of the model is included, not just the tenant's. A container left under a new
  // name, or one only LXD knows, shows up as an extra key: a half done rename would show both
  // "acme" and "acmenew".
  for (const auto& [name, running] : model.containers) {
    // These lookups use operator[], so a container with no entry gets a default one and reads as
    // zero limits, no packages or no keys.
    HostModel::Limits l = model.limits[name];
    std::set<std::string> packages = model.packages[name];
    std::map<std::string, std::string>& keys = model.user_keys[name];
    // An empty mark when the key is absent, so a task mark left behind by a failed update shows as
    // a difference.
    std::string task_mark = keys.contains(kTaskUnderWayKey) ? keys[kTaskUnderWayKey] : "";
    host[name] = {{"running", running},
                  {"limits", {l.disk, l.memory, l.cpu}},
                  {"packages", packages},
                  {"sip", model.sip.count(name) > 0},
                  {"site", model.files->files.count(HostModel::link(name)) > 0},
                  {"task_mark", task_mark}};
  }
  // The stored row and the host part are compared as one value, so a single EXPECT_EQ checks both.
  return {{"stored", stored}, {"host", host}};
}

// Fixture for the update tests. The helpers here only create tenants, run updates and read the
// journal and the events table. The model and the operations come from TenantTest.
class Update : public TenantTest {
 protected:
  // A running tenant of the first Reseller with two add-ons.
  std::string make_tenant(const std::string& name = "acme") {
    // The same request the undo tests use: owned by the first Reseller, company "Acme", extensions
    // capped at 10 and quastor with no cap.
    CreateTenantParams p = request(name);
    p.owner = reseller_id;
    p.company_name = "Acme";
    p.apps = {{"extensions", 10}, {"quastor", -1}};
    CreatedTenant made = operations->CreateTenant(p);
    // EXPECT rather than ASSERT, so the id is still returned and the caller goes on even if
    // creation failed.
    EXPECT_EQ(run(made.task), TaskState::Completed);
    return made.id;
  }

  // Runs the update's task and gives its final state, or no value when `run` yields none.
  std::optional<TaskState> update(const UpdateTenantParams& p) { return run(operations->UpdateTenant(p)); }

  // Runs the update, which completes; returns the host calls it made.
  std::vector<std::string> calls_of(const UpdateTenantParams& p) {
    // The task is queued first and the mark taken afterwards. The journal slice therefore holds
    // only the calls made by the task body.
    std::shared_ptr<Task> task = operations->UpdateTenant(p);
    size_t mark = model.journal().size();
    EXPECT_EQ(run(task), TaskState::Completed);
    return since(mark);
  }

  // Marks the container stopped in the model only. No host call is journaled and the store is not
  // told, as if the container had stopped by itself.
  void stop(const std::string& id) {
    std::string name = GetTenantName(id);
    std::lock_guard g(model.mutex);
    model.containers[name] = false;
  }

  // The journal from now on.
  std::vector<std::string> since(size_t mark) {
    std::vector<std::string> j = model.journal();
    // The mark is clamped to the journal's size, so a mark past the end yields an empty slice
    // instead of an iterator out of range.
    return {j.begin() + static_cast<std::ptrdiff_t>(std::min(mark, j.size())), j.end()};
  }

  // The whole events table is counted, so a test can check that a failed or no-change update added
  // no event row.
  int event_rows() { return static_cast<int>(count("select count(*) from events")); }
};

// Resending the current limits, name and add-ons makes no stored change. Only the whitelist,
// services and DID routes are written.
TEST_F(Update, ANoChangeUpdateStoresWhatItMustAndReportsNoChange) {
  std::string id = make_tenant();
  int rows = event_rows();
  size_t mark = model.journal().size();
  TenantConsole watcher = connect(admin_id);
  UpdateTenantParams p = unchanged_update(id);
  // 10 is the cap the tenant was created with, so the add-ons stay as they are.
  p.apps["extensions"] = 10;
  // Services, whitelist and DID routes are stored by the update but, judging by the rows and
  // records checked below, are not reported as a change.
  p.services = {{"Admin", 8443}};
  p.whitelist = {{"198.51.100.3", "desk", {"Admin"}}};
  p.did_routes = {"4420"};
  std::shared_ptr<Task> task = operations->UpdateTenant(p);
  ASSERT_EQ(run(task), TaskState::Completed);

  // An exact list, so any extra call fails the test: no rename, limit or package call, just a
  // run-state check followed by re-applying the SIP DIDs, the site, the web front and the
  // firewall, in this order.
  EXPECT_EQ(since(mark),
            (std::vector<std::string>{"lxc.IsRunning acme", "kamailio.ApplyDID ", "apache.GenerateVirtualHost acme",
                                      "apache.EnableSite acme", "apache.Apply ", "firewall.Apply "}));
  EXPECT_EQ(ListTenantDIDRoutes(id), (std::vector<std::string>{"4420"}));
  auto [entries, services] = GetTenantWhitelist(id);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].address, "198.51.100.3");
  // No event row is written for an update that changes nothing reportable.
  EXPECT_EQ(event_rows(), rows);
  // The watcher sees only the start and the end of the task.
  EXPECT_EQ(watcher.events(), (std::vector<std::string>{"updating-container", "container-updated"}));
  json first = watcher.link->messages().front();
  // The first push carries the task id so a console can match the later completion to it.
  EXPECT_EQ(first["data"], (json{{"task_id", task->ID()}, {"uuid", id}, {"name", "acme"}}));
  EXPECT_FALSE(watcher.completion(task->ID()).is_null());
  EXPECT_TRUE(logged("tenant-hardware-limits-changed").empty());
}

// Each refusal before any task exists changes nothing, stored or on the host.
TEST_F(Update, RefusalsBeforeAnyTaskChangeNothing) {
  std::string id = make_tenant();
  std::string other_id = make_tenant("beta");
  // Beta holds "777", so the duplicate case below collides with another tenant's pattern and not
  // only with itself.
  SetTenantDIDRoutes(other_id, {"777"});
  json before = owned_state(id, model);
  size_t mark = model.journal().size();
  struct Case {
    const char* message;
    std::function<void(UpdateTenantParams&)> change;
  };
  // Each case starts from an update that does change something (the company name) and then breaks
  // one field. The refusal therefore comes from that field and not from there being nothing to do.
  std::vector<Case> cases = {
      {"Tenant name must be less than 18 characters long",
       [](UpdateTenantParams& p) { p.name = "abcdefghijklmnopq1"; }},
      {"Performance requires Quastor to be installed.",
       [](UpdateTenantParams& p) {
         p.apps = {{"performance", 1}};
       }},
      {"Whitelist service Mystery is defined with port=0",
       [](UpdateTenantParams& p) {
         p.services = {{"Mystery", 0}};
       }},
      {"No services enabled for 198.51.100.9",
       [](UpdateTenantParams& p) {
         p.whitelist = {{"198.51.100.9", "", {"Absent"}}};
       }},
      {"Tenant does not exist", [](UpdateTenantParams& p) { p.id = "no-such-tenant"; }},
      {"Tenant does not exist", [&](UpdateTenantParams& p) { p.requester = *GetUser(other_reseller_id); }},
      {"Tenant hostname is invalid. <br/>Hostname can contain only letters and digits and must start with a letter",
       [](UpdateTenantParams& p) { p.name = "9lives"; }},
      {"Cannot allocate tenant. Not enough free memory available", [](UpdateTenantParams& p) { p.memory = 15.5; }},
      {"Tenant reseller is invalid", [&](UpdateTenantParams& p) { p.owner = admin_id; }},
      {"DID Route pattern is invalid 12 3", [](UpdateTenantParams& p) { p.did_routes = {"12 3"}; }},
      {"Duplicate DID Route pattern 777",
       [](UpdateTenantParams& p) {
         p.did_routes = {"5", "777"};
       }},
      {"Duplicate DID Route pattern 5",
       [](UpdateTenantParams& p) {
         // A pattern repeated inside one request is refused like one held by another tenant.
         p.did_routes = {"5", "5"};
       }},
  };
  for (const Case& c : cases) {
    UpdateTenantParams p = unchanged_update(id);
    p.company_name = "Changed";
    c.change(p);
    // `raised` returns the message of the exception UpdateTenant throws. No task is queued for any
    // of these cases.
    EXPECT_EQ(raised([&] { operations->UpdateTenant(p); }), c.message);
  }
  // Its own tenant, for a Reseller, passes the ownership check.
  UpdateTenantParams own = unchanged_update(id);
  own.requester = *GetUser(reseller_id);
  // The task returned is never run, so it leaves nothing in the journal or the store.
  EXPECT_TRUE(operations->UpdateTenant(own));
  // With no external interface set, every update is refused. This runs after the table so that it
  // cannot mask the other refusals.
  SetSetting("interface", "");
  EXPECT_EQ(raised([&] { operations->UpdateTenant(unchanged_update(id)); }),
            "External Interface must be defined in Settings dialog");
  // Neither the refusals nor the unrun task made a host call, and no DID pattern from any case was
  // stored.
  EXPECT_EQ(since(mark), std::vector<std::string>{});
  EXPECT_EQ(owned_state(id, model), before);
  EXPECT_TRUE(ListTenantDIDRoutes(id).empty());
}

TEST_F(Update, ARenameWhileRunningMovesEverythingAndIsReported) {
  std::string id = make_tenant();
  TenantConsole watcher = connect(admin_id);
  UpdateTenantParams p = unchanged_update(id);
  p.name = "acmenew";
  // The site goes before the container is renamed and is enabled again only under the new name.
  expect_in_order(calls_of(p), {"apache.RemoveSite acme", "lxc.Rename acme acmenew", "apache.EnableSite acmenew"});
  EXPECT_EQ(GetTenant(id)->name, "acmenew");
  expect_on_host("acmenew");
  EXPECT_EQ(model.state("acme"), "absent");
  {
    std::lock_guard g(model.mutex);
    // The firewall chain named after the old name is gone, not left beside the new one.
    EXPECT_FALSE(model.chains.count("acme"));
  }
  EXPECT_FALSE(model.has_site("acme"));

  std::vector<Event> events = ListAllEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "container-renamed");
  EXPECT_EQ(events[0].remote_address, "192.0.2.60");
  // "name" stays the old name, and "before" and "after" carry the rename.
  EXPECT_EQ(events[0].data, (EventData{{"uuid", id}, {"name", "acme"}, {"before", "acme"}, {"after", "acmenew"}}));
  json renamed = watcher.pushed("container-renamed");
  EXPECT_EQ(renamed["data"], (json{{"uuid", id}, {"name", "acme"}, {"before", "acme"}, {"after", "acmenew"}}));
  EXPECT_EQ(watcher.events(),
            (std::vector<std::string>{"updating-container", "container-renamed", "container-updated"}));
  std::vector<ordered_json> r = logged("tenant-renamed");
  ASSERT_EQ(r.size(), 1u);
  // Compared through dump(), so both the keys and their order must match the record change_record
  // builds.
  EXPECT_EQ(r[0].dump(), change_record(r[0], "tenant-renamed", "192.0.2.60",
                                       {{"tenant", {{"uuid", id}, {"old_name", "acme"}, {"new_name", "acmenew"}}}})
                             .dump());
}

TEST_F(Update, ARenameOfAStoppedTenantFailsAndRestoresTheDetails) {
  std::string id = make_tenant();
  stop(id);
  UpdateTenantParams p = unchanged_update(id);
  p.name = "acmenew";
  p.company_name = "Changed";
  std::shared_ptr<Task> task = operations->UpdateTenant(p);
  ASSERT_EQ(run(task), TaskState::Failed);
  // The body refuses the rename of a stopped container; the checks run before the task let it
  // through.
  EXPECT_EQ(queue->Status(task->ID()).second, "Container must be running to rename it");
  // The company name was already changed in the body by the time the rename was refused, and the
  // undo puts it back.
  EXPECT_EQ(GetTenant(id)->company_name, "Acme");
  EXPECT_EQ(GetTenant(id)->name, "acme");
  // No rename was attempted on the host, and the site under the old name stays.
  EXPECT_EQ(occurrences(model.journal(), "lxc.Rename"), 0);
  EXPECT_TRUE(model.has_site("acme"));
  EXPECT_EQ(model.state("acme"), "stopped");
}

TEST_F(Update, MemoryAloneKeepsTheTenantRunningAndDiskStopsItForTheChange) {
  std::string id = make_tenant();
  UpdateTenantParams memory = unchanged_update(id);
  memory.memory = 2;
  std::vector<std::string> j = calls_of(memory);
  EXPECT_EQ(occurrences(j, "lxc.Stop"), 0);
  EXPECT_EQ(occurrences(j, "lxc.Start"), 0);
  // The limit call takes disk, memory and cpu in that order. Here 10 GB disk, the new 2 GB memory
  // and 1 cpu.
  EXPECT_GE(position(j, "lxc.SetResourceLimit acme 10 2 1"), 0);
  EXPECT_EQ(GetTenant(id)->memory, 2);

  UpdateTenantParams disk = unchanged_update(id);
  disk.diskspace = 20.7;  // whole gigabytes
  // 20.7 is cut to 20 both in the call and in the store. A disk change needs the container
  // stopped, so it is stopped, limited and started again.
  expect_in_order(calls_of(disk), {"lxc.Stop acme", "lxc.SetResourceLimit acme 20 2 1", "lxc.Start acme"});
  EXPECT_EQ(GetTenant(id)->diskspace, 20);
  EXPECT_EQ(model.state("acme"), "running");
  {
    std::lock_guard g(model.mutex);
    EXPECT_EQ(model.limits.at("acme"), (HostModel::Limits{20, 2, 1}));
  }
  std::vector<ordered_json> r = logged("tenant-hardware-limits-changed");
  // One record per change: r[0] for the memory change above, r[1] for this disk change, with
  // previous disk 10 and memory already 2.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].dump(), change_record(r[1], "tenant-hardware-limits-changed", "192.0.2.60",
                                       {{"tenant", {{"uuid", id}, {"name", "acme"}}},
                                        {"previous_limits", {{"diskspace", 10.0}, {"memory", 2.0}, {"cpu", 1.0}}},
                                        {"new_limits", {{"diskspace", 20.0}, {"memory", 2.0}, {"cpu", 1.0}}}})
                             .dump());
}

TEST_F(Update, ASystemNameOnAStoppedTenantStartsItForTheChangeOnly) {
  std::string id = make_tenant();
  stop(id);
  TenantConsole watcher = connect(admin_id);
  UpdateTenantParams p = unchanged_update(id);
  p.system_name = "Front desk";
  // The container is started only to set the name and is stopped afterwards, so it ends as it
  // began.
  expect_in_order(calls_of(p), {"lxc.Start acme", "lxc.SetSystemName acme Front desk", "lxc.Stop acme"});
  EXPECT_EQ(GetTenant(id)->system_name, "Front desk");
  EXPECT_EQ(model.state("acme"), "stopped");
  json changed = watcher.pushed("container-system-name-changed");
  // "SN-acme" is the tenant's serial, which serves as the system name until one is set.
  EXPECT_EQ(changed["data"], (json{{"uuid", id}, {"name", "acme"}, {"before", "SN-acme"}, {"after", "Front desk"}}));
  std::vector<ordered_json> r = logged("tenant-system-name-changed");
  ASSERT_EQ(r.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r[0].items()) keys.push_back(k);
  // The record's keys are checked in this exact order, not only for presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "category", "event", "user", "host",
                                            "previous-system-name", "new-system-name", "tenant"}));

  // An empty system name means the serial: back to it, a change again.
  p.system_name = "";
  ASSERT_EQ(update(p), TaskState::Completed);
  EXPECT_EQ(GetTenant(id)->system_name, "SN-acme");
  // And once it equals the serial, an empty one changes nothing.
  std::vector<std::string> j = calls_of(p);
  EXPECT_EQ(occurrences(j, "lxc.SetSystemName"), 0);
  EXPECT_EQ(occurrences(j, "lxc.Start"), 0);
}

TEST_F(Update, AddOnsAddedAndRemovedWithOneUpgrade) {
  std::string id = make_tenant();
  TenantConsole watcher = connect(admin_id);
  UpdateTenantParams basic = unchanged_update(id);
  // Adding an add-on while the tenant runs installs it without an upgrade.
  basic.apps["zrq-basic"] = -1;
  EXPECT_EQ(occurrences(calls_of(basic), "lxc.Upgrade"), 0);
  EXPECT_TRUE(IsAppInstalled(id, "zrq-basic"));

  UpdateTenantParams p = unchanged_update(id);
  // Removes quastor, adds rooms and desktop, adds a name that is no add-on, and raises extensions
  // from 10 to 30.
  p.apps.erase("quastor");
  p.apps["rooms"] = 4;
  p.apps["desktop"] = -1;
  p.apps["no-such-app"] = 1;
  p.apps["extensions"] = 30;
  // Stopped, so the body must start the container for the package work and stop it again.
  stop(id);
  std::vector<std::string> j = calls_of(p);
  // A single upgrade runs before the installs, although two packages are installed.
  EXPECT_EQ(occurrences(j, "lxc.Upgrade acme"), 1);
  expect_in_order(j, {"lxc.Start acme", "lxc.Upgrade acme", "lxc.InstallPackage acme"});
  // The removal runs before the final stop, while the container is still up.
  expect_in_order(j, {"lxc.RemovePackage acme quastor", "lxc.Stop acme"});
  EXPECT_EQ(model.state("acme"), "stopped");
  {
    std::lock_guard g(model.mutex);
    // After the update the container holds exactly these packages. Quastor is removed and no other
    // package is left.
    EXPECT_EQ(model.packages.at("acme"), (std::set<std::string>{"desktop", "rooms"}));
  }
  Tenant t = *GetTenant(id);
  // rooms is stored as active with a cap of 4.
  EXPECT_EQ(t.apps.at("rooms"), (TenantApp{0, 4, true}));
  EXPECT_FALSE(t.apps.at("quastor").active);
  EXPECT_EQ(t.apps.at("extensions").max, 30);
  // The unknown add-on is dropped without being stored or refused.
  EXPECT_FALSE(t.apps.count("no-such-app"));
  EXPECT_EQ(logged("upgrading-tenant-completed").size(), 1u);
  EXPECT_EQ(logged("app-removed").size(), 1u);
  json removed = watcher.pushed("container-app-removed");
  EXPECT_EQ(removed["data"], (json{{"uuid", id}, {"app", "quastor"}}));
  std::vector<std::string> installed;
  for (const json& m : watcher.link->messages())
    if (m.value("event", "") == "container-app-installed") installed.push_back(m["data"]["app"]);
  std::sort(installed.begin(), installed.end());
  EXPECT_EQ(installed, (std::vector<std::string>{"desktop", "rooms", "zrq-basic"}));
  std::vector<Event> events = ListAllEvents(10);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Event& e) { return e.event == "app-installed"; }),
            2 + 3);  // two at creation, then the three
}

// A stored add-on whose package the container lacks gets it again, without
// an upgrade and without a report (the tenant had the add-on already); a
// stopped tenant is not started only to look, and a read that fails (the
// tenant's own tools answer nonsense) is a warning: the update still ends,
// and the package is left as it is.
TEST_F(Update, AMissingPackageOfAStoredAddOnIsInstalledAgain) {
  std::string id = make_tenant();
  auto lose_package = [&] {
    std::lock_guard g(model.mutex);
    model.packages["acme"].erase("quastor");
  };
  // The store still lists quastor while the container no longer has its package.
  lose_package();
  TenantConsole watcher = connect(admin_id);
  std::vector<std::string> j = calls_of(unchanged_update(id));
  EXPECT_EQ(occurrences(j, "lxc.InstallPackage acme quastor"), 1);
  EXPECT_EQ(occurrences(j, "lxc.Upgrade"), 0);
  // No start is needed: the tenant is running.
  EXPECT_EQ(occurrences(j, "lxc.Start"), 0);
  {
    std::lock_guard g(model.mutex);
    EXPECT_TRUE(model.packages["acme"].contains("quastor"));
  }
  EXPECT_TRUE(watcher.link->messages().size() > 0);
  for (const json& m : watcher.link->messages()) EXPECT_NE(m.value("event", ""), "container-app-installed");
  EXPECT_TRUE(IsAppInstalled(id, "quastor"));

  EXPECT_EQ(occurrences(calls_of(unchanged_update(id)), "lxc.InstallPackage"), 0) << "installed: nothing to do";

  // Stopped again with the package missing: the update neither starts the container nor installs
  // anything.
  stop(id);
  lose_package();
  j = calls_of(unchanged_update(id));
  EXPECT_EQ(occurrences(j, "lxc.Start"), 0);
  EXPECT_EQ(occurrences(j, "lxc.InstallPackage"), 0);

  {
    std::lock_guard g(model.mutex);
    // Running again, but reading quastor's package state now fails in the model.
    model.containers["acme"] = true;
    model.unreadable_packages = {"quastor"};
  }
  UpdateTenantParams p = unchanged_update(id);
  p.company_name = "Changed";
  // Halving memory makes this a real change, so the update has work of its own beyond the
  // unreadable package.
  p.memory = GetTenant(id)->memory / 2;
  const size_t mark = model.journal().size();
  std::shared_ptr<Task> task = operations->UpdateTenant(p);
  ASSERT_EQ(run(task), TaskState::Completed);
  EXPECT_EQ(GetTenant(id)->company_name, "Changed");
  EXPECT_EQ(GetTenant(id)->memory, p.memory);
  j = model.journal();
  // The same cut as since(mark), written out.
  j.erase(j.begin(), j.begin() + static_cast<std::ptrdiff_t>(mark));
  EXPECT_EQ(occurrences(j, "lxc.InstallPackage"), 0);
  std::vector<ordered_json> warned = logged("tenant-package-unreadable");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(warned[0]["package"], "quastor");
  // The task left no row in the tenant task journal behind it.
  EXPECT_TRUE(ListTenantTasks().empty());
}

TEST_F(Update, OwnerAndPlanChangesAreStoredAndReported) {
  std::string id = make_tenant();
  std::string plan_id = store_single_plan("Gold", 10, 1, 1);
  TenantConsole watcher = connect(admin_id);
  UpdateTenantParams p = unchanged_update(id);
  p.owner = other_reseller_id;
  p.resource_plan = plan_id;  // the same limits: the plan alone is stored
  ASSERT_EQ(update(p), TaskState::Completed);
  EXPECT_EQ(GetTenant(id)->reseller_id, other_reseller_id);
  EXPECT_EQ(GetTenant(id)->resource_plan_id, plan_id);
  // The plan's limits equal the current ones, so no limit call is made.
  EXPECT_EQ(occurrences(model.journal(), "lxc.SetResourceLimit"), 0);
  json owner = watcher.pushed("container-owner-changed");
  EXPECT_EQ(owner["data"], (json{{"uuid", id},
                                 {"name", "acme"},
                                 {"owner", other_reseller_id},
                                 {"before", "res1 Ltd"},
                                 {"after", "res2 Ltd"}}));
  json planned = watcher.pushed("container-resource-plan-changed");
  // The tenant had no plan before, so "before" is empty.
  EXPECT_EQ(planned["data"], (json{{"uuid", id}, {"name", "acme"}, {"before", ""}, {"after", "Gold"}}));
  std::vector<ordered_json> r = logged("tenant-owner-changed");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["previous-owner"], "res1 Ltd");
  EXPECT_EQ(r[0]["new-owner"], "res2 Ltd");
  // Two event rows for one update, listed with the plan change before the owner change.
  std::vector<Event> events = ListAllEvents(2);
  EXPECT_EQ(events[0].event, "container-resource-plan-changed");
  EXPECT_EQ(events[1].event, "container-owner-changed");
}

TEST_F(Update, AnOwnerRemovedWhileTheUpdateRanIsNotStoredAndFailsTheUpdate) {
  std::string id = make_tenant();
  // The new owner goes while the body rebuilds the firewall.
  struct RemovingFirewall : FirewallWrapper {
    using FirewallWrapper::FirewallWrapper;
    // The new owner is deleted the moment the body rebuilds the firewall, after the checks run
    // before the task have passed it.
    void Apply(const FirewallRules& rules) override {
      if (!removed.empty()) DeleteUser(removed);
      FirewallWrapper::Apply(rules);
    }
    std::string removed;
  } removing{&faulty_firewall};
  removing.removed = other_reseller_id;
  // The wrapper stands in for the firewall only for this test's scope.
  ScopedSwap<Firewall*> use_firewall(firewall, &removing);
  TenantConsole watcher = connect(admin_id);
  UpdateTenantParams p = unchanged_update(id);
  p.owner = other_reseller_id;
  std::shared_ptr<Task> task = operations->UpdateTenant(p);
  // The body checks the owner again and fails with the same message the checks before the task
  // would give.
  ASSERT_NO_FATAL_FAILURE(expect_fails(task, watcher, "Tenant reseller is invalid"));
  EXPECT_EQ(GetTenant(id)->reseller_id, reseller_id);
  std::vector<std::string> events = watcher.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "container-owner-changed"), 0);
  EXPECT_TRUE(logged("tenant-owner-changed").empty());
}

// A change of everything, failing at each host step in turn: the undo actions
// restore what they own (names, limits, plan, system name and add-ons in the
// store; the container's name, run state, limits, packages, SIP rows and site)
// and no change is reported.
TEST_F(Update, AFailureAtEachHostStepRestoresWhatTheUndoActionsOwn) {
  // Each step fails on its first call, except InstallPackage, which fails on its second.
  const std::vector<FailingStep> steps = {
      failing(faulty_lxc, &LXC::IsRunning, "IsRunning"),
      failing(faulty_lxc, &LXC::SetUserKey, "SetUserKey"),
      failing(faulty_apache, &Apache::RemoveSite, "RemoveSite"),
      failing(faulty_lxc, &LXC::Rename, "Rename"),
      failing(faulty_lxc, &LXC::Stop, "Stop"),
      failing(faulty_lxc, &LXC::SetResourceLimit, "SetResourceLimit"),
      failing(faulty_lxc, &LXC::Start, "Start"),
      failing(faulty_lxc, &LXC::SetSystemName, "SetSystemName"),
      failing(faulty_kamailio, &Kamailio::ApplyDID, "ApplyDID"),
      failing(faulty_apache, &Apache::GenerateVirtualHost, "GenerateVirtualHost"),
      failing(faulty_apache, &Apache::EnableSite, "EnableSite"),
      failing(faulty_apache, &Apache::Apply, "Apache Apply"),
      failing(faulty_firewall, &Firewall::Apply, "Firewall Apply"),
      failing(faulty_lxc, &LXC::Upgrade, "Upgrade"),
      failing(faulty_lxc, &LXC::InstallPackage, "InstallPackage", 2),
      failing(faulty_lxc, &LXC::RemovePackage, "RemovePackage"),
  };
  // One tenant serves every step, and `before` is taken once, so each failure must restore exactly
  // the state the previous ones left.
  std::string id = make_tenant();
  json before = owned_state(id, model);
  for (const FailingStep& step : steps) {
    SCOPED_TRACE(step.name);
    int rows = event_rows();
    // The update changes the name, the disk (which stops the container), memory, system name,
    // company and add-ons, so every listed host step is reached.
    UpdateTenantParams p = unchanged_update(id);
    p.name = "acmenew";
    p.diskspace = 20;
    p.memory = 2;
    p.system_name = "Front desk";
    p.company_name = "Changed";
    p.apps.erase("quastor");
    p.apps["rooms"] = 1;
    p.apps["desktop"] = 1;
    p.apps["extensions"] = 40;
    TenantConsole watcher = connect(admin_id);
    std::shared_ptr<Task> task = operations->UpdateTenant(p);
    // The fault is armed after the task is queued and before it runs, so only the body meets it.
    step.fail();
    ASSERT_NO_FATAL_FAILURE(expect_fails(task, watcher, step.reason()));
    // A failed update pushes an error instead of any change event.
    EXPECT_EQ(watcher.events(), (std::vector<std::string>{"updating-container", "error"}));
    EXPECT_EQ(owned_state(id, model), before);
    // No event row is kept from a failed update.
    EXPECT_EQ(event_rows(), rows);
  }
  // Across all the steps only the Upgrade failure writes this record, and it writes it once.
  std::vector<ordered_json> failed = logged("upgrading-tenant-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_EQ(failed[0]["reason"], "Upgrade failed");
}

TEST_F(Update, AFailedLastStartStopsNothingElse) {
  std::string id = make_tenant();
  json before = owned_state(id, model);
  UpdateTenantParams p = unchanged_update(id);
  p.diskspace = 20;
  std::shared_ptr<Task> task = operations->UpdateTenant(p);
  // The only Start is the one after the disk limit. The snapshot must still show the container
  // running, with its old limits.
  FailNth(faulty_lxc, &LXC::Start, 1, "Start failed");
  ASSERT_EQ(run(task), TaskState::Failed);
  EXPECT_EQ(owned_state(id, model), before);
}

// A rename that stops half way is taken back from where it stopped.
TEST_F(Update, ARenameThatStopsHalfWayIsTakenBackWhereItStopped) {
  std::string id = make_tenant();
  json before = owned_state(id, model);
  for (const char* where : {"instance", "sip"}) {
    SCOPED_TRACE(where);
    // The model's rename stops at this point for the one update that follows.
    model.rename_fails = where;
    UpdateTenantParams p = unchanged_update(id);
    p.name = "acmenew";
    ASSERT_EQ(update(p), TaskState::Failed);
    EXPECT_EQ(owned_state(id, model), before);
  }
}

// A name another tenant has is refused before the task; a name only LXD
// knows fails in LXD, and that container is left alone.
TEST_F(Update, ARenameOntoATakenNameLeavesTheOtherContainerAlone) {
  std::string id = make_tenant();
  make_tenant("beta");
  {
    std::lock_guard g(model.mutex);
    // "ghost" exists only in the model, never in the store, so the checks before the task cannot
    // see it.
    model.containers["ghost"] = true;
  }
  // The snapshot includes ghost, so the comparison below also shows that ghost was left as it was.
  json before = owned_state(id, model);
  UpdateTenantParams p = unchanged_update(id);
  p.name = "beta";
  size_t mark = model.journal().size();
  // The store's unique constraint refuses a name beta already has before any task or host call.
  EXPECT_EQ(raised([&] { operations->UpdateTenant(p); }), "UNIQUE constraint failed: containers.name");
  EXPECT_TRUE(since(mark).empty());
  p.name = "ghost";
  // The body reaches LXD with "ghost" and fails there.
  ASSERT_EQ(update(p), TaskState::Failed);
  EXPECT_EQ(owned_state(id, model), before);
}

// Tenant names are one name whatever their ASCII letter case (the SIP
// database and Apache compare them so): a rename onto another tenant's name in
// other case is refused before the task; the tenant's own name in other case
// is a rename like any other.
TEST_F(Update, ARenameOntoAnotherTenantsNameInOtherCaseIsRefusedBeforeTheTask) {
  std::string id = make_tenant();
  make_tenant("beta");
  json before = owned_state(id, model);
  for (const char* name : {"Beta", "BETA", "bEtA"}) {
    SCOPED_TRACE(name);
    UpdateTenantParams p = unchanged_update(id);
    p.name = name;
    size_t mark = model.journal().size();
    // Each casing is refused with the name as it was asked for.
    EXPECT_EQ(raised([&] { operations->UpdateTenant(p); }),
              Format("Tenant name %s differs only in letter case from the tenant beta", name));
    EXPECT_TRUE(since(mark).empty());
    EXPECT_EQ(owned_state(id, model), before);
  }
  UpdateTenantParams own = unchanged_update(id);
  // The tenant's own name in upper case passes and is stored as given.
  own.name = "ACME";
  ASSERT_EQ(update(own), TaskState::Completed);
  EXPECT_EQ(GetTenantName(id), "ACME");
}

// The same refusal in the body, before the host is touched, for a name that a
// creation stored in other case after the update's checks.
TEST_F(Update, ARenameOntoANameStoredInOtherCaseSinceItsChecksFailsBeforeTheHost) {
  std::string id = make_tenant();
  UpdateTenantParams p = unchanged_update(id);
  p.name = "Gamma";
  // The task is queued while no "gamma" exists, so the checks before it pass.
  std::shared_ptr<Task> task = operations->UpdateTenant(p);
  // Created between queuing and running, in other case than the name the update asks for.
  make_tenant("gamma");
  // Taken after gamma exists, so the comparison covers the new tenant's container too.
  json before = owned_state(id, model);
  size_t mark = model.journal().size();
  ASSERT_EQ(run(task), TaskState::Failed);
  EXPECT_EQ(queue->Status(task->ID()).second, "Tenant name Gamma differs only in letter case from the tenant gamma");
  // Neither the site removal nor the rename, the first host steps of a rename, was reached.
  for (const std::string& call : since(mark)) {
    EXPECT_EQ(call.find("lxc.Rename"), std::string::npos) << call;
    EXPECT_EQ(call.find("apache.RemoveSite"), std::string::npos) << call;
  }
  EXPECT_EQ(owned_state(id, model), before);
}

// SIP rows that cannot move to the new name (the proxy's database refuses it,
// as it refuses a name whose rows another tenant holds in other case) leave
// the rows where they were, and the container goes back under its old name.
TEST_F(Update, ARenameWhoseSipRowsCannotMoveTakesTheContainerBack) {
  std::string id = make_tenant();
  json before = owned_state(id, model);
  // Every RenameDomain call fails with the proxy database's duplicate-key error.
  faulty_kamailio.fail_always(&Kamailio::RenameDomain, "Duplicate entry 'acmenew' for key 'domain_idx'");
  UpdateTenantParams p = unchanged_update(id);
  p.name = "acmenew";
  ASSERT_EQ(update(p), TaskState::Failed);
  EXPECT_EQ(owned_state(id, model), before);
  // The container is back under the old name and running, with nothing left under the new one.
  EXPECT_EQ(model.state("acme"), "running");
  EXPECT_EQ(model.state("acmenew"), "absent");
}

TEST_F(Update, TwoQueuedUpdatesWithOnePatternStoreItOnce) {
  std::string a = make_tenant();
  std::string b = make_tenant("beta");
  UpdateTenantParams first = unchanged_update(a);
  first.did_routes = {"5551"};
  UpdateTenantParams second = unchanged_update(b);
  second.did_routes = {"5552", "5551"};
  second.company_name = "Changed";
  // Both are queued before either runs, so the checks before each task see 5551 free.
  std::shared_ptr<Task> t1 = operations->UpdateTenant(first);
  std::shared_ptr<Task> t2 = operations->UpdateTenant(second);
  t1->Start();
  // t1 has run and stored 5551. t2's body then finds it taken and fails.
  ASSERT_EQ(run(t2), TaskState::Failed);
  EXPECT_EQ(queue->Status(t1->ID()).first, "completed");
  EXPECT_EQ(queue->Status(t2->ID()).second, "Duplicate DID Route pattern 5551");
  EXPECT_EQ(ListTenantDIDRoutes(a), (std::vector<std::string>{"5551"}));
  EXPECT_TRUE(ListTenantDIDRoutes(b).empty());
  // t2's company change is not kept, although that field did not conflict.
  EXPECT_EQ(GetTenant(b)->company_name, "Acme");
}

TEST_F(Update, TwoQueuedUpdatesThatFitOnlyAloneStoreTheFirst) {
  std::string a = make_tenant();
  std::string b = make_tenant("beta");
  // 16 GB of memory, 1 + 1 taken: 8.5 each fit alone, not together.
  UpdateTenantParams first = unchanged_update(a);
  first.memory = 8.5;
  UpdateTenantParams second = unchanged_update(b);
  second.memory = 8.5;
  std::shared_ptr<Task> t1 = operations->UpdateTenant(first);
  std::shared_ptr<Task> t2 = operations->UpdateTenant(second);
  // t1 runs first and takes 8.5 GB. t2's body then finds 8.5 + 8.5 over the free memory.
  t1->Start();
  ASSERT_EQ(run(t2), TaskState::Failed);
  EXPECT_EQ(queue->Status(t2->ID()).second, "Cannot allocate tenant. Not enough free memory available");
  EXPECT_EQ(GetTenant(a)->memory, 8.5);
  EXPECT_EQ(GetTenant(b)->memory, 1);
  std::lock_guard g(model.mutex);
  // The failed update left beta's container at its old limits of 10 GB, 1 GB and 1 cpu.
  EXPECT_EQ(model.limits.at("beta"), (HostModel::Limits{10, 1, 1}));
}

TEST_F(Update, ATenantRemovedBeforeTheBodyRanEndsAfterTheFirstPush) {
  std::string id = make_tenant();
  TenantConsole watcher = connect(admin_id);
  std::shared_ptr<Task> task = operations->UpdateTenant(unchanged_update(id));
  // The rows go after queuing, so the body starts with no tenant to update.
  DeleteTenantRows(id);
  size_t mark = model.journal().size();
  // The task still completes, but makes no host call.
  ASSERT_EQ(run(task), TaskState::Completed);
  EXPECT_TRUE(since(mark).empty());
  EXPECT_EQ(watcher.events(), std::vector<std::string>{"updating-container"});
  // No push reports completion to the watcher.
  for (const json& m : watcher.link->messages()) EXPECT_NE(m.value("status", ""), "completed");
}

TEST_F(Update, ATenantWithoutAddressGetsNoLinkToASiteItLacks) {
  std::string id = make_tenant();
  // A tenant with no address has no site, and the update must not link one.
  SetTenantAddress(id, "");
  ASSERT_EQ(update(unchanged_update(id)), TaskState::Completed);
  EXPECT_FALSE(model.has_site("acme"));
  EXPECT_EQ(occurrences(model.journal(), "apache.EnableSite"), 0);
}

// One tenant's whitelist maps at most kMaxTenantMappedPorts ports of the
// shared pool, whoever asks: more is refused before any task, by creation and
// update alike, and changes nothing.
TEST_F(Update, NoRequesterMapsMorePortsThanTheBoundForOneTenant) {
  using tenant_checks::kMaxTenantMappedPorts;
  std::string id = make_tenant();
  // Builds n services on ports 20000, 20001, … and one whitelist entry enabling all of them plus
  // the global SIP service, so n + 1 ports are mapped. With n = kMaxTenantMappedPorts that is one
  // over the bound, as in the refusal text below (100 + 1 = 101).
  auto services_enabled = [](size_t n, std::vector<RequestedService>& services,
                             std::vector<RequestedWhitelistEntry>& whitelist) {
    RequestedWhitelistEntry entry{"198.51.100.7", "all", {}};
    for (size_t k = 0; k < n; ++k) {
      std::string name = "svc" + std::to_string(k);
      services.push_back({name, static_cast<int64_t>(20000 + k)});
      entry.services.push_back(name);
    }
    entry.services.push_back("SIP");  // a global service counts as well
    whitelist = {entry};
  };
  const std::string refusal = "A tenant may publish at most 100 service ports; this request publishes 101";
  size_t mark = model.journal().size();
  // Both the system owner and a Reseller are refused, for an update and for a creation.
  for (const std::string& requester : {admin_id, reseller_id}) {
    UpdateTenantParams p = unchanged_update(id);
    p.requester = *GetUser(requester);
    services_enabled(kMaxTenantMappedPorts, p.services, p.whitelist);
    EXPECT_EQ(raised([&] { operations->UpdateTenant(p); }), refusal) << requester;
    CreateTenantParams c = request("beta");
    c.requester = *GetUser(requester);
    c.owner = reseller_id;
    services_enabled(kMaxTenantMappedPorts, c.services, c.whitelist);
    EXPECT_EQ(raised([&] { operations->CreateTenant(c); }), refusal) << requester;
  }
  // No refusal made a host call or stored a tenant, a mapping or a tenant-specific whitelist
  // service.
  EXPECT_EQ(since(mark), std::vector<std::string>{});
  EXPECT_FALSE(TenantWithName("beta"));
  EXPECT_EQ(count("select count(*) from network_mappings"), 0);
  EXPECT_EQ(count("select count(*) from whitelist_services where container != ''"), 0);
  // At the bound the update goes through and maps every port.
  UpdateTenantParams p = unchanged_update(id);
  p.requester = *GetUser(reseller_id);
  // One service fewer, plus SIP, comes to exactly the bound.
  services_enabled(kMaxTenantMappedPorts - 1, p.services, p.whitelist);
  ASSERT_EQ(update(p), TaskState::Completed);
  EXPECT_EQ(count("select count(*) from network_mappings"), static_cast<int64_t>(kMaxTenantMappedPorts));
}

// A tenant update may give the tenant a pattern that overlaps another
// tenant's only for a caller who may write the whole DID table (the dial
// plan's priorities then decide); a Reseller keeps the refusal.
TEST_F(Update, TheSystemOwnerMayOverlapAnotherTenantsPatternsAResellerMayNot) {
  std::string id = make_tenant();
  std::string other_id = make_tenant("beta");
  // beta's "0033*" covers every number that begins with 0033.
  SetTenantDIDRoutes(other_id, {"0033*"});
  UpdateTenantParams by_reseller = unchanged_update(id);
  by_reseller.requester = *GetUser(reseller_id);
  // 00331234 starts with 0033, so it overlaps beta's pattern.
  by_reseller.did_routes = {"00331234"};
  EXPECT_EQ(raised([&] { operations->UpdateTenant(by_reseller); }),
            "DID Route pattern 00331234 overlaps a pattern of another tenant");
  EXPECT_TRUE(ListTenantDIDRoutes(id).empty());

  UpdateTenantParams by_owner = unchanged_update(id);
  // The requester here is the one unchanged_update sets, not the Reseller. Both patterns overlap
  // beta's and are stored, and beta's own stays as it was.
  by_owner.did_routes = {"00331234", "003*"};
  ASSERT_EQ(update(by_owner), TaskState::Completed);
  EXPECT_EQ(ListTenantDIDRoutes(id), (std::vector<std::string>{"00331234", "003*"}));
  EXPECT_EQ(ListTenantDIDRoutes(other_id), (std::vector<std::string>{"0033*"}));
  // The same pattern twice in the table stays refused for everybody.
  by_owner.did_routes = {"0033*"};
  EXPECT_EQ(raised([&] { operations->UpdateTenant(by_owner); }), "Duplicate DID Route pattern 0033*");
}

}  // namespace
}  // namespace vo::testing
