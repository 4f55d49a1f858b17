/*
 * Tests the removal, start, stop and upgrade of tenants through the operations object. The host is
 * a model that journals each adapter call, and afterwards the tests check what the host, the
 * store, the pushed events and the log records hold. Each test makes a tenant with the fixture's
 * create or add_tenant, runs the queued task to its end with run, and reads the model under its
 * mutex. Faults are set with FailNth on the faulty adapters before the operation, so that a chosen
 * call of one method fails.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "store/did_routes.h"
#include "store/events.h"
#include "store/tenant_tasks.h"
#include "tenants/scan.h"
#include "tenants/tenant_host.h"

namespace vo::testing {
namespace {

// Adds two helpers to TenantTest: one looks a call up in the model's journal, and the other
// forgets the calls so far, so a test can look only at what follows.
class Lifecycle : public TenantTest {
 protected:
  // Matches a whole journal line, written as adapter.method, a space and the argument, for
  // instance "lxc.Start adopted". A call without an argument ends in a trailing space.
  bool called(const std::string& line) {
    std::vector<std::string> j = model.journal();
    return std::find(j.begin(), j.end(), line) != j.end();
  }
  // Emptying model.calls under the mutex also empties what journal() returns afterwards, as the
  // orphan test relies on.
  void forget_calls() {
    std::lock_guard g(model.mutex);
    model.calls.clear();
  }
};

// The removal deletes the key stored under the name given at creation ("SN-acme"), not the one the
// later serial names, so the "victim" key survives.
TEST_F(Lifecycle, RemovalTakesEverythingAwayAndDeletesTheKeyItWasGiven) {
  std::string id = create("acme", reseller_id);
  ASSERT_TRUE(key_named("SN-acme"));
  // The tenant now reports another serial, which names somebody else's key.
  SetTenantSerial(id, "victim");
  AddApiKey("victim", "victim-key-text", 1);
  forget_calls();
  // The acting user's name and the remote address given here end up in the newest event row,
  // checked below.
  std::shared_ptr<Task> task = operations->RemoveTenant(id, *GetUser(reseller_id), "192.0.2.9");
  ASSERT_EQ(run(task), TaskState::Completed);

  expect_no_trace_of("acme");
  EXPECT_FALSE(key_named("SN-acme"));
  EXPECT_TRUE(key_named("victim"));
  // No DID route was stored, so the dial plan is not rebuilt.
  EXPECT_FALSE(called("kamailio.ApplyDID ")) << "no DID routes went";
  std::vector<std::string> j = model.journal();
  // The first step that changes the host; the listing that finds the
  // container to mark may be read before it.
  auto first = std::find_if(j.begin(), j.end(), [](const std::string& c) { return c != "lxc.Containers "; });
  ASSERT_NE(first, j.end());
  // Site removal is the first change to the host, and the firewall rebuild is the last call of
  // all.
  EXPECT_EQ(*first, "apache.RemoveSite acme");
  EXPECT_EQ(j.back(), "firewall.Apply ");
  // The reseller who owns the tenant gets both pushes in this order and a completion for the task.
  EXPECT_EQ(reseller.events(), (std::vector<std::string>{"removing-container", "container-removed"}));
  EXPECT_FALSE(reseller.completion(task->ID()).is_null());
  // ListAllEvents returns the newest event first, so at(0) is the last one written.
  EXPECT_EQ(ListAllEvents(1).at(0).event, "container-removed");
  EXPECT_EQ(ListAllEvents(1).at(0).username, "res1");
  EXPECT_EQ(ListAllEvents(1).at(0).remote_address, "192.0.2.9");
}

// With a DID route stored, the removal calls ApplyDID to rebuild the dial plan and leaves no route
// rows.
TEST_F(Lifecycle, RemovalWithDIDRoutesRebuildsTheDialPlan) {
  std::string id = create("routed");
  SetTenantDIDRoutes(id, {"4930123"});
  ASSERT_EQ(run(operations->RemoveTenant(id, *GetUser(admin_id), "")), TaskState::Completed);
  EXPECT_TRUE(called("kamailio.ApplyDID "));
  EXPECT_TRUE(ListDIDRoutes().empty());
}

// A reseller gets the same message for another reseller's tenant as for an unknown id, so the two
// cases cannot be told apart.
TEST_F(Lifecycle, AForeignTenantAndAMissingOneAreRefusedAlike) {
  std::string foreign = add_tenant("theirs", other_reseller_id);
  User res = *GetUser(reseller_id);
  // RemoveTenant throws this itself, before any task runs, which is why raised is used here
  // without run.
  EXPECT_EQ(raised([&] { operations->RemoveTenant(foreign, res, ""); }), "Tenant does not exist");
  EXPECT_EQ(raised([&] { operations->RemoveTenant("no-such-id", res, ""); }), "Tenant does not exist");
  // A user without identifier owns no tenant, not even one without owner.
  std::string unowned = add_tenant("unowned");
  User transient;
  transient.role = kRoleReseller;
  // A default User has an empty identifier, so it matches no owner, and that includes the empty
  // owner of an unowned tenant.
  EXPECT_EQ(raised([&] { operations->RemoveTenant(unowned, transient, ""); }), "Tenant does not exist");
  // The refused removal leaves the foreign tenant stored.
  EXPECT_TRUE(GetTenant(foreign));
}

// The container and the SIP rows are gone before the removal starts, and it still completes and
// pushes container-removed last.
TEST_F(Lifecycle, RemovingATenantWhoseContainerIsGoneStillCompletes) {
  std::string id = create("gone");
  {
    std::lock_guard g(model.mutex);
    model.containers.erase("gone");
    model.sip.erase("gone");
  }
  ASSERT_EQ(run(operations->RemoveTenant(id, *GetUser(admin_id), "")), TaskState::Completed);
  expect_no_trace_of("gone");
  EXPECT_EQ(admin.events().back(), "container-removed");
}

// The first RemoveDomain fails: an ERROR record carries its text, while the tenant row still goes
// and the task completes.
TEST_F(Lifecycle, ASIPFailureIsLoggedAndDoesNotFailTheRemoval) {
  std::string id = create("sipfail");
  FailNth(faulty_kamailio, &Kamailio::RemoveDomain, 1, "kamailio.RemoveDomain failed");
  ASSERT_EQ(run(operations->RemoveTenant(id, *GetUser(admin_id), "")), TaskState::Completed);
  EXPECT_FALSE(GetTenant(id));
  bool logged = false;
  for (const ordered_json& r : records.records())
    logged = logged || (r["level"] == "ERROR" && r.value("error", "") == "kamailio.RemoveDomain failed");
  EXPECT_TRUE(logged);
}

// A RemoveDomain that cannot reach the SIP database leaves the rows and a "remove" row in the
// tenant task journal. The next scan_containers takes both away.
TEST_F(Lifecycle, ARemovalWhoseSipRowsCannotBeRemovedKeepsThemDueForTheNextScan) {
  std::string id = create("sipdue");
  FailNth(faulty_kamailio, &Kamailio::RemoveDomain, 1, "Can't connect to local server through socket");
  ASSERT_EQ(run(operations->RemoveTenant(id, *GetUser(admin_id), "")), TaskState::Completed);
  EXPECT_FALSE(GetTenant(id));
  EXPECT_TRUE(model.sip.count("sipdue"));
  ASSERT_EQ(ListTenantTasks().size(), 1u) << "the journal row keeps the clean-up due";
  EXPECT_EQ(ListTenantTasks()[0].kind, "remove");

  scan_containers();  // settles the removal
  EXPECT_FALSE(model.sip.count("sipdue"));
  EXPECT_TRUE(ListTenantTasks().empty());
  expect_no_trace_of("sipdue");
}

// SIP rows left by "departed" hold the default address while the model requires unique addresses.
// Creating "arrived" on that address still succeeds, and the leftover rows are gone afterwards.
TEST_F(Lifecycle, ACreationOnTheAddressOfARemovedTenantsLeftRowsSucceeds) {
  // Rows a removal could not take away, of a name no tenant holds any more.
  {
    std::lock_guard g(model.mutex);
    model.sip_unique_addresses = true;
    model.sip.insert("departed");
    model.sip_addresses["departed"] = HostModel::kDefaultAddress;
  }
  std::string id = create("arrived");
  EXPECT_EQ(GetTenant(id)->status, "running");
  std::lock_guard g(model.mutex);
  EXPECT_TRUE(model.sip.count("arrived"));
  EXPECT_FALSE(model.sip.count("departed"));
}

// A failing LXC::Remove fails the task, the undo puts the site and the key back, and the last push
// is "error".
TEST_F(Lifecycle, AFailedRemovalPutsTheSiteBack) {
  std::string id = create("keep");
  FailNth(faulty_lxc, &LXC::Remove, 1);
  ASSERT_EQ(run(operations->RemoveTenant(id, *GetUser(admin_id), "")), TaskState::Failed);
  EXPECT_TRUE(GetTenant(id));
  EXPECT_TRUE(model.has_site("keep"));
  EXPECT_TRUE(key_named("SN-keep")) << "the tenant that stays can still call in";
  EXPECT_EQ(admin.events().back(), "error");
}

// The first Firewall::Apply fails, yet the removal completes, writes one
// tenant-firewall-rebuild-failed record and sets firewall_stale. The next scan rebuilds, which
// drops the old chain and clears the flag, and later scans leave Apply uncalled.
TEST_F(Lifecycle, ARemovalWhoseFirewallRebuildFailsStillEndsAndTheNextScanRebuilds) {
  std::string id = create("walled");
  ASSERT_TRUE(model.chains.count("walled"));
  FailNth(faulty_firewall, &Firewall::Apply, 1, "exit status 4");
  std::shared_ptr<Task> task = operations->RemoveTenant(id, *GetUser(admin_id), "192.0.2.9");
  ASSERT_EQ(run(task), TaskState::Completed);
  EXPECT_FALSE(GetTenant(id));
  EXPECT_EQ(admin.events().back(), "container-removed");
  EXPECT_FALSE(admin.completion(task->ID()).is_null());
  std::vector<ordered_json> failed = logged("tenant-firewall-rebuild-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_EQ(failed[0]["error"], "exit status 4");
  EXPECT_TRUE(model.chains.count("walled")) << "the rules still forward to the old address";
  EXPECT_TRUE(firewall_stale);

  scan_containers();  // finds nothing to change, yet rebuilds
  EXPECT_FALSE(model.chains.count("walled"));
  EXPECT_FALSE(firewall_stale);
  forget_calls();
  scan_containers();
  EXPECT_FALSE(called("firewall.Apply ")) << "once rebuilt, the scans leave the firewall alone";
}

// The tenant exists only in the store, with a stopped container and no site. The start reads
// address, version, extension count and serial from the model into the stored row, then makes the
// site (one apache Apply) and a firewall chain.
TEST_F(Lifecycle, StartRefreshesTheFactsAndGivesASiteToATenantWithout) {
  std::string id = add_tenant("adopted");
  {
    std::lock_guard g(model.mutex);
    model.containers["adopted"] = false;
  }
  std::shared_ptr<Task> task = operations->StartTenant(id, *GetUser(admin_id), "192.0.2.1");
  ASSERT_EQ(run(task), TaskState::Completed);
  std::optional<Tenant> t = GetTenant(id);
  EXPECT_EQ(t->status, "running");
  EXPECT_EQ(t->ip4_address, "10.99.0.7");
  EXPECT_EQ(t->version_number, "6.2.1");
  EXPECT_EQ(t->extensions, 12);
  EXPECT_EQ(t->serial_number, "SN-adopted");
  EXPECT_TRUE(model.has_site("adopted"));
  EXPECT_TRUE(called("apache.Apply "));
  EXPECT_TRUE(model.chains.count("adopted"));
  EXPECT_EQ(admin.events(), (std::vector<std::string>{"starting-container", "container-started"}));
  // pushed returns the message sent for that event, and its data names the task, the tenant uuid
  // and the tenant name.
  json started = admin.pushed("container-started");
  EXPECT_EQ(started["data"], (json{{"task_id", task->ID()}, {"uuid", id}, {"name", "adopted"}}));
  EXPECT_FALSE(admin.completion(task->ID()).is_null());

  // A second start of a running tenant goes through every step again, and a
  // tenant with its site keeps it without a reload.
  forget_calls();
  ASSERT_EQ(run(operations->StartTenant(id, *GetUser(admin_id), "")), TaskState::Completed);
  EXPECT_TRUE(called("lxc.Start adopted"));
  EXPECT_FALSE(called("apache.Apply "));
}

// A stop stores "stopped", leaves the container not running, writes an event row and an OPERATION
// log record, and makes no firewall call.
TEST_F(Lifecycle, StopLeavesTheFirewallAlone) {
  std::string id = create("halt");
  forget_calls();
  ASSERT_EQ(run(operations->StopTenant(id, *GetUser(admin_id), "")), TaskState::Completed);
  EXPECT_EQ(GetTenant(id)->status, "stopped");
  EXPECT_FALSE(model.containers.at("halt"));
  EXPECT_FALSE(called("firewall.Apply "));
  EXPECT_EQ(ListAllEvents(1).at(0).event, "container-stopped");
  bool logged = false;
  for (const ordered_json& r : records.records())
    logged = logged || (r.value("event", "") == "tenant-stopped" && r["category"] == "OPERATION");
  EXPECT_TRUE(logged);
}

// upgrade_tenant is called directly with a task id of its own (77) instead of through the queue.
// With model.upgrade_error set, the error is returned, pushed with its reason, written as two
// event rows and logged as ERROR.
TEST_F(Lifecycle, AFailedUpgradeIsReportedAndReturned) {
  std::string id = create("old");
  model.upgrade_error = NewError("exit status 100");
  Error e = operations->upgrade_tenant(*GetUser(admin_id), "192.0.2.3", id, 77);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message(), "exit status 100");
  json failed = admin.pushed("container-upgrade-failed");
  EXPECT_EQ(failed["data"], (json{{"task_id", 77}, {"uuid", id}, {"name", "old"}, {"reason", "exit status 100"}}));
  std::vector<Event> events = ListAllEvents(2);
  EXPECT_EQ(events.at(0).event, "container-upgrade-failed");
  EXPECT_EQ(events.at(0).data.at("reason"), "exit status 100");
  EXPECT_EQ(events.at(1).event, "upgrading-container");
  ordered_json last = records.records().back();
  EXPECT_EQ(last["level"], "ERROR");
  EXPECT_EQ(last["event"], "upgrading-tenant-failed");
  EXPECT_EQ(last["reason"], "exit status 100");

  // Once the error is cleared, the next upgrade returns no error and writes container-upgraded.
  model.upgrade_error = std::nullopt;
  EXPECT_FALSE(operations->upgrade_tenant(*GetUser(admin_id), "", id, 78));
  EXPECT_EQ(ListAllEvents(1).at(0).event, "container-upgraded");
}

// A removal requested while the tenant's creation still waits in the queue
// runs after it, and takes away what the creation made: the container, its
// site, its rules, its SIP rows and the key it was given.
TEST_F(Lifecycle, ARemovalQueuedBehindTheCreationTakesAwayWhatTheCreationMade) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The blocker waits on the promise, so the creation started after it stays queued until release
  // and the removal is asked for while it still waits.
  std::shared_ptr<Task> blocker = queue->Create("block", "", [released](Task&) { released.wait(); });
  blocker->Start();
  CreatedTenant made = operations->CreateTenant(request("late"));
  made.task->Start();
  std::shared_ptr<Task> removal = operations->RemoveTenant(made.id, *GetUser(admin_id), "");
  removal->Start();
  release.set_value();
  ASSERT_EQ(queue->Wait(made.task->ID(), std::chrono::seconds(20)), TaskState::Completed);
  ASSERT_EQ(queue->Wait(removal->ID(), std::chrono::seconds(20)), TaskState::Completed);
  expect_no_trace_of("late");
  // No API key is left, including the one the creation gave.
  EXPECT_TRUE(ListApiKeys().empty());
}

// A creation whose tenant was removed before its body ran (it was removed in
// the moment between the creation and the start of its task) makes nothing.
TEST_F(Lifecycle, ACreationWhoseTenantIsGoneMakesNothing) {
  CreatedTenant made = operations->CreateTenant(request("orphan"));
  ASSERT_EQ(run(operations->RemoveTenant(made.id, *GetUser(admin_id), "")), TaskState::Completed);
  forget_calls();
  // The creation task runs after its tenant row is gone, fails with "Tenant does not exist" and
  // makes no host call, as the empty journal shows.
  ASSERT_EQ(run(made.task), TaskState::Failed);
  EXPECT_EQ(queue->Status(made.task->ID()).second, "Tenant does not exist");
  EXPECT_TRUE(model.journal().empty());
  expect_no_trace_of("orphan");
}

// Unlike RemoveTenant, StartTenant with an unknown id still returns a task, and the task fails
// with the same message.
TEST_F(Lifecycle, StartOfARemovedTenantFails) {
  std::shared_ptr<Task> task = operations->StartTenant("gone-id", *GetUser(admin_id), "");
  ASSERT_EQ(run(task), TaskState::Failed);
  EXPECT_EQ(queue->Status(task->ID()).second, "Tenant does not exist");
}

}  // namespace
}  // namespace vo::testing
