/*
 * Tests the tenant actions of the console, registered on their own, as seen from connections with
 * no session, from each Reseller, from a System Owner and from hand-made sessions with no stored
 * user. Each test sends frames and reads the reply's status or message. A "pending" reply is
 * awaited through ended, and the result is checked in the stored tenant, its DID routes and
 * whitelist, the model host's journal, the pushed events and the security records. create_frame
 * builds a fixed creation request. update_frame copies the stored tenant, so each test changes
 * only the fields it means to.
 */
#include "console/tenants.h"

#include <gtest/gtest.h>

#include "store/did_routes.h"
#include "store/events.h"
#include "tenant_console.h"

namespace vo::testing {
namespace {

class ConsoleTenants : public ConsoleTenantTest {
 protected:
  // Only the tenant actions are registered here, unlike the key test, which registers all of them.
  void register_actions() override { RegisterTenantActions(*operations); }

  // With the default empty owner, the session's own rules decide which Reseller the tenant gets.
  json create_frame(const std::string& name, const std::string& owner = "") {
    return {
        {"action", "create-container"},
        {"item", {{"name", name}, {"owner", owner}, {"image", "pbx"}, {"diskspace", 10}, {"memory", 1}, {"cpu", 1}}}};
  }

  // An update that leaves the stored tenant as it is.
  json update_frame(const std::string& id) {
    // The tenant must exist; the optional is dereferenced without a check.
    Tenant t = *GetTenant(id);
    return {{"action", "update-container"},
            {"item",
             {{"uuid", id},
              {"name", t.name},
              {"owner", t.reseller_id},
              {"resource_plan", t.resource_plan_id},
              {"system_name", t.system_name},
              {"diskspace", t.diskspace},
              {"memory", t.memory},
              {"cpu", t.cpu}}}};
  }
};

// Each tenant action, sent with every field given the wrong type, is rejected when there is no
// session. The empty journal and the surviving tenant show that nothing ran.
TEST_F(ConsoleTenants, NobodyLoggedInIsRejectedEverywhere) {
  TenantConsole nobody = connect("");
  std::string id = add_tenant("acme");
  for (const char* action : {"containers", "container", "search", "create-container", "update-container",
                             "remove-container", "start-container", "stop-container", "start-containers",
                             "stop-containers", "upgrade-containers", "cancel", "reset-tenant-password"}) {
    // A malformed request is not even decoded.
    json reply = nobody.send({{"action", action},
                              {"uuid", 5},
                              {"query", 5},
                              {"uuids", 5},
                              {"tenant_name", 5},
                              {"item", 5},
                              {"task_id", "x"}});
    EXPECT_EQ(reply["status"], "rejected") << action;
  }
  EXPECT_TRUE(model.journal().empty());
  EXPECT_TRUE(GetTenant(id));
}

TEST_F(ConsoleTenants, AResellerSeesOnlyItsOwnTenants) {
  std::string own = add_tenant("mine", reseller_id);
  std::string foreign = add_tenant("theirs", other_reseller_id);
  // The serial is set straight in the database, so the search for " q7 " below shows that the
  // query is trimmed and matches part of the serial "XQ77" whatever its case.
  sql("update containers set serial = 'XQ77' where uuid = ?", {own});
  json list = reseller.send({{"action", "containers"}});
  ASSERT_EQ(list["data"].size(), 1u);
  EXPECT_EQ(list["data"][0]["uuid"], own);
  EXPECT_EQ(list["data"][0]["apps"], json::object());
  EXPECT_EQ(admin.send({{"action", "containers"}})["data"].size(), 2u);
  // A search that finds nothing still replies with an empty "containers" array.
  EXPECT_EQ(other.send({{"action", "search"}, {"query", "mine"}})["data"], (json{{"containers", json::array()}}));
  EXPECT_EQ(reseller.send({{"action", "search"}, {"query", " q7 "}})["data"],
            (json{{"containers", {{{"uuid", own}, {"name", "mine"}}}}}));
  // A query of spaces only, once trimmed, is refused as "Query empty".
  EXPECT_EQ(reseller.send({{"action", "search"}, {"query", "  "}})["message"], "Query empty");

  json missing = reseller.send({{"action", "container"}, {"uuid", "nope"}});
  json refused = reseller.send({{"action", "container"}, {"uuid", foreign}});
  EXPECT_EQ(missing["status"], "error");
  EXPECT_EQ(missing["message"], "Tenant does not exist");
  // A foreign tenant gets the very same message as a tenant that does not exist.
  EXPECT_EQ(refused["message"], missing["message"]);

  json detail = reseller.send({{"action", "container"}, {"uuid", " " + own + " "}});
  ASSERT_EQ(detail["status"], "success") << detail.dump();
  std::vector<std::string> keys;
  ordered_json sent;
  {
    // The raw text last sent to the Reseller is read under the link's mutex and parsed as
    // ordered_json, because plain json sorts its keys and would hide the order in which the fields
    // were sent.
    std::lock_guard lock(reseller.link->mutex);
    sent = ordered_json::parse(reseller.link->raw.back());
  }
  for (const auto& [k, v] : sent["data"]["container"].items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"uuid", "owner", "resource_plan", "name", "system_name", "serial", "version",
                                      "status", "extensions", "diskspace", "memory", "cpu", "company_name",
                                      "contact_name", "phone", "address", "email", "notes", "apps"}));
  EXPECT_FALSE(detail["data"]["services"].empty());
  EXPECT_EQ(detail["data"]["whitelist"], json::array());
}

// A Reseller's create ignores the owner it sends and uses itself; a System Owner's padded owner is
// trimmed and kept.
TEST_F(ConsoleTenants, AResellerCreatesForItselfAndAnOwnerKeepsTheOwnerSent) {
  json reply = reseller.send(create_frame(" mine ", other_reseller_id));
  ASSERT_EQ(ended(reply), TaskState::Completed);
  EXPECT_EQ(TenantWithName("mine")->reseller_id, reseller_id);
  EXPECT_EQ(reseller.events(), (std::vector<std::string>{"creating-container", "container-created"}));
  EXPECT_FALSE(reseller.completion(reply["task_id"]).is_null());
  // The other Reseller's link receives nothing about this creation.
  EXPECT_TRUE(other.link->messages().empty());

  ASSERT_EQ(ended(admin.send(create_frame("given", " " + other_reseller_id + " "))), TaskState::Completed);
  EXPECT_EQ(TenantWithName("given")->reseller_id, other_reseller_id);

  // The name is trimmed to 17 characters and accepted; 18 are refused. Nine "é" are 18 bytes in
  // UTF-8 and are refused too, so the limit is not counted in characters.
  EXPECT_EQ(ended(admin.send(create_frame(" abcdefghijklmnopq "))), TaskState::Completed);
  EXPECT_EQ(admin.send(create_frame("abcdefghijklmnopqr"))["message"],
            "Tenant name must be less than 18 characters long");
  EXPECT_EQ(admin.send(create_frame("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"))["message"],
            "Tenant name must be less than 18 characters long");
}

TEST_F(ConsoleTenants, ASessionWithoutUserCannotCreateItsOwn) {
  // A Reseller session without a stored user, as a RADIUS login gives.
  TenantConsole transient = connect("");
  // The session is written straight into the store with a Reseller role and a username but no user
  // id, then attached to the connection, all in one transaction.
  db->begin([&](Tx& tx) {
    Session s;
    s.id = make_session_id(tx);
    s.role = kRoleReseller;
    s.username = "radius-user";
    s.created = s.accessed = session_now();
    put_session(tx, s);
    std::unique_lock lock(transient.client->mutex);
    transient.client->session_id = s.id;
  });
  EXPECT_EQ(transient.send(create_frame("orphan"))["status"], "rejected");
  EXPECT_FALSE(TenantWithName("orphan"));
}

// Each flag in "enabled" belongs to the service at the same position. With [true, false, true]
// over Alpha, Beta and an unnamed service, only Alpha comes out, so the third flag names no stored
// service.
TEST_F(ConsoleTenants, WhitelistFlagsNameTheServicesByPosition) {
  json frame = create_frame("flags");
  frame["services"] = {{{"name", "Alpha"}, {"internal_port", 7001}},
                       {{"name", "Beta"}, {"internal_port", 7002}},
                       {{"name", ""}, {"internal_port", 7003}}};
  frame["whitelist"] = {{{"address", "198.51.100.4"}, {"description", "desk"}, {"enabled", {true, false, true}}}};
  ASSERT_EQ(ended(admin.send(frame)), TaskState::Completed);
  auto [entries, services] = GetTenantWhitelist(TenantWithName("flags")->id);
  ASSERT_EQ(entries.size(), 1u);
  std::vector<std::string> enabled;
  for (size_t i = 0; i < services.size(); ++i)
    if (entries[0].enabled[i]) enabled.push_back(services[i].name);
  EXPECT_EQ(enabled, (std::vector<std::string>{"Alpha"}));

  // Two flags for one service make the create fail before any tenant is stored.
  frame = create_frame("toomany");
  frame["services"] = {{{"name", "Alpha"}, {"internal_port", 7001}}};
  frame["whitelist"] = {{{"address", "198.51.100.4"}, {"enabled", {true, true}}}};
  json reply = admin.send(frame);
  EXPECT_EQ(reply["status"], "error");
  EXPECT_FALSE(TenantWithName("toomany"));
}

// A Reseller's update keeps that Reseller as owner whatever owner is sent, and trims the
// identifier, company, system name, service names and route patterns. The whitelist description is
// kept as sent.
TEST_F(ConsoleTenants, AnUpdateByAResellerKeepsItAsOwnerAndTrimsWhatItSent) {
  std::string own = create("mine", reseller_id);
  json frame = update_frame(own);
  frame["item"]["uuid"] = " " + own + " ";
  frame["item"]["owner"] = other_reseller_id;
  frame["item"]["company_name"] = " New Co ";
  frame["item"]["system_name"] = " Desk ";
  frame["services"] = {{{"name", " Alpha "}, {"internal_port", 7001}}};
  frame["whitelist"] = {{{"address", "198.51.100.4"}, {"description", " desk "}, {"enabled", {true}}}};
  frame["did_routes"] = {{{"pattern", " 4420 "}}, {{"pattern", "4421"}}};
  frame["apps"] = {{"extensions", 5}};
  json reply = reseller.send(frame);
  ASSERT_EQ(ended(reply), TaskState::Completed);
  EXPECT_FALSE(reseller.completion(reply["task_id"]).is_null());
  Tenant t = *GetTenant(own);
  EXPECT_EQ(t.reseller_id, reseller_id);
  EXPECT_EQ(t.company_name, "New Co");
  EXPECT_EQ(t.system_name, "Desk");
  EXPECT_EQ(t.apps.at("extensions").max, 5);
  EXPECT_EQ(ListTenantDIDRoutes(own), (std::vector<std::string>{"4420", "4421"}));
  auto [entries, services] = GetTenantWhitelist(own);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].description, " desk ");
  // " Alpha " was stored trimmed, so its flag lines up with the service named "Alpha".
  for (size_t i = 0; i < services.size(); ++i) EXPECT_EQ(entries[0].enabled[i], services[i].name == "Alpha");

  // A System Owner hands the tenant over.
  frame = update_frame(own);
  // A System Owner's padded owner is trimmed and applied, moving the tenant to the other Reseller.
  frame["item"]["owner"] = " " + other_reseller_id + " ";
  ASSERT_EQ(ended(admin.send(frame)), TaskState::Completed);
  EXPECT_EQ(GetTenant(own)->reseller_id, other_reseller_id);
  // And then it is no longer the first Reseller's to update.
  EXPECT_EQ(reseller.send(update_frame(own))["message"], "Tenant does not exist");
  // An unknown identifier gets the same message for a System Owner as well.
  json missing = update_frame(own);
  missing["item"]["uuid"] = "nope";
  EXPECT_EQ(admin.send(missing)["message"], "Tenant does not exist");
}

// The lists as sent pass the store's checks first; a refused request makes no
// task and changes nothing.
TEST_F(ConsoleTenants, AnUpdateChecksTheListsAsSent) {
  // This tenant has no owner given, and its company name starts empty, which the last check relies
  // on.
  std::string id = create("mine");
  struct Case {
    json services, whitelist;
    const char* message;  // "" for any error reply
  };
  std::vector<Case> cases = {
      {{{{"name", "Alpha"}, {"internal_port", 0}}}, json::array(), "Invalid internal port number 0"},
      {{{{"name", "Alpha"}, {"internal_port", 7001}}},
       {{{"address", "not-an-address"}, {"enabled", {true}}}},
       "Invalid IP Address not-an-address"},
      {{{{"name", "Alpha"}, {"internal_port", 7001}}},
       {{{"address", "198.51.100.4"}, {"enabled", {false}}}},
       "No services enabled for 198.51.100.4"},
      {{{{"name", "Alpha"}, {"internal_port", 7001}}}, {{{"address", "198.51.100.4"}, {"enabled", {true, true}}}}, ""},
      {{{{"name", "Alpha"}, {"internal_port", "7001"}}}, json::array(), ""},
  };
  // The journal length before the loop; it is the same afterwards, so no refused frame reached the
  // modelled host.
  size_t mark = model.journal().size();
  for (const Case& c : cases) {
    json frame = update_frame(id);
    // Each frame also changes the company name, so any update applied before the lists were
    // refused would show in the last check.
    frame["item"]["company_name"] = "Changed";
    frame["services"] = c.services;
    frame["whitelist"] = c.whitelist;
    json reply = admin.send(frame);
    EXPECT_EQ(reply["status"], "error") << reply.dump();
    // An empty message only requires an error status, for cases whose wording is not fixed here.
    if (*c.message) {
      EXPECT_EQ(reply["message"], c.message);
    }
  }
  EXPECT_EQ(model.journal().size(), mark);
  EXPECT_EQ(GetTenant(id)->company_name, "");
}

// For each of the three actions, a foreign tenant and an unknown one get the same reply; an
// identifier with a leading space is trimmed.
TEST_F(ConsoleTenants, StartStopAndRemoveCheckTheTenant) {
  std::string own = create("mine", reseller_id);
  std::string foreign = add_tenant("theirs", other_reseller_id);
  for (const char* action : {"start-container", "stop-container", "remove-container"}) {
    EXPECT_EQ(reseller.send({{"action", action}, {"uuid", foreign}})["message"], "Tenant does not exist") << action;
    EXPECT_EQ(reseller.send({{"action", action}, {"uuid", "nope"}})["message"], "Tenant does not exist") << action;
  }
  json stop = reseller.send({{"action", "stop-container"}, {"uuid", " " + own}});
  ASSERT_EQ(ended(stop), TaskState::Completed);
  EXPECT_EQ(GetTenant(own)->status, "stopped");
  EXPECT_FALSE(reseller.completion(stop["task_id"]).is_null());
  ASSERT_EQ(ended(reseller.send({{"action", "start-container"}, {"uuid", own}})), TaskState::Completed);
  EXPECT_EQ(GetTenant(own)->status, "running");
  ASSERT_EQ(ended(reseller.send({{"action", "remove-container"}, {"uuid", own}})), TaskState::Completed);
  // Removal leaves no trace of the tenant; the foreign tenant is untouched.
  expect_no_trace_of("mine");
  EXPECT_TRUE(GetTenant(foreign));
}

// Each batch action hands the listed identifiers to its batch of the tenant
// operations (tests/unit/tenants/batches_test.cc) and replies "pending" with
// the batch's identifier, whose completion follows.
TEST_F(ConsoleTenants, EachBatchActionRunsItsBatchOverTheListedTenants) {
  std::string own = create("mine", reseller_id);
  std::string foreign = create("theirs", other_reseller_id);
  struct Case {
    const char* action;
    const char* event;  // the sub-task's push
    const char* status;
  };
  // The three batches run in turn over the same pair: stop, then start, then upgrade; the stored
  // status expected after each is given beside it.
  for (const Case& c : {Case{"stop-containers", "container-stopped", "stopped"},
                        Case{"start-containers", "container-started", "running"},
                        Case{"upgrade-containers", "container-upgraded", "running"}}) {
    SCOPED_TRACE(c.action);
    // The foreign tenant is listed first, yet it stays "running" through every batch, and the
    // event pushed to the Reseller names only the own tenant.
    json reply = reseller.send({{"action", c.action}, {"uuids", {foreign, own}}});
    ASSERT_EQ(reply["status"], "pending");
    ASSERT_FALSE(reseller.completion(reply["task_id"]).is_null());
    EXPECT_EQ(reseller.pushed(c.event)["data"]["uuid"], own);
    EXPECT_EQ(GetTenant(own)->status, c.status);
    EXPECT_EQ(GetTenant(foreign)->status, "running");
  }
}

TEST_F(ConsoleTenants, ABatchListingAnIdentifierThatIsNoTextIsAnError) {
  std::string own = create("mine", reseller_id);
  // One number in the list fails the decoding of the whole request with the decoder's message.
  json reply = reseller.send({{"action", "stop-containers"}, {"uuids", {own, 5}}});
  EXPECT_EQ(reply["status"], "error");
  EXPECT_EQ(reply["message"], "json: cannot unmarshal number into member \"uuids\" of type string");
  // A single string where a list is expected is also an error.
  EXPECT_EQ(reseller.send({{"action", "stop-containers"}, {"uuids", own}})["status"], "error");
}

// A Reseller may not cancel at all. A System Owner's cancel of a task another user requested
// replies "success" but leaves it "idle". So does a cancel of the scan, requested by nobody, from
// a session with no user. Only the admin's own task ends "cancelled".
TEST_F(ConsoleTenants, CancelNeedsSettingsPermissionAndTheRequester) {
  EXPECT_EQ(reseller.send({{"action", "cancel"}, {"task_id", 1}})["status"], "rejected");
  std::shared_ptr<Task> others = queue->Create("start-container", reseller_id, [](Task&) {});
  EXPECT_EQ(admin.send({{"action", "cancel"}, {"task_id", others->ID()}})["status"], "success");
  EXPECT_EQ(queue->Status(others->ID()).first, "idle");
  // A System Owner session without a stored user cannot cancel the scan.
  std::shared_ptr<Task> scan = queue->Create("scan-containers", "", [](Task&) {});
  TenantConsole transient = connect("");
  db->begin([&](Tx& tx) {
    Session s;
    s.id = make_session_id(tx);
    s.role = kRoleSystemOwner;
    s.created = s.accessed = session_now();
    put_session(tx, s);
    std::unique_lock lock(transient.client->mutex);
    transient.client->session_id = s.id;
  });
  EXPECT_EQ(transient.send({{"action", "cancel"}, {"task_id", scan->ID()}})["status"], "success");
  EXPECT_EQ(queue->Status(scan->ID()).first, "idle");
  std::shared_ptr<Task> mine = queue->Create("start-container", admin_id, [](Task&) {});
  EXPECT_EQ(admin.send({{"action", "cancel"}, {"task_id", mine->ID()}})["status"], "success");
  EXPECT_EQ(queue->Status(mine->ID()).first, "cancelled");
}

TEST_F(ConsoleTenants, ResetTenantPasswordOutcomesAndTheirRecords) {
  add_tenant("pbx1", reseller_id);
  add_tenant("pbx2", other_reseller_id);
  // The newest security record, read after each reset to check the outcome it logged.
  auto last = [&] { return records.records().back(); };
  auto reset = [&](TenantConsole& c, json name) {
    return c.send({{"action", "reset-tenant-password"}, {"tenant_name", name}});
  };
  EXPECT_EQ(reset(reseller, "pbx2")["message"], "Tenant does not exist");
  EXPECT_EQ(reset(reseller, " pbx1")["message"], "Tenant does not exist") << "the name is not trimmed";
  // A name that is not a string is refused as an error.
  EXPECT_EQ(reset(reseller, 7)["status"], "error");

  model.local_auth = false;
  EXPECT_EQ(reset(reseller, "pbx1")["message"], "Cannot reset password: Tenant is not using Local authentication");
  // The record is compared as text in its field order; its own time is copied in, since that value
  // is not known ahead.
  EXPECT_EQ(last().dump(), ordered_json({{"time", last()["time"]},
                                         {"level", "WARN"},
                                         {"msg", ""},
                                         {"category", "SECURITY"},
                                         {"event", "tenant-password-reset-failed"},
                                         {"reason", "no-local-auth"},
                                         {"user", "res1"},
                                         {"host", "192.0.2.50"},
                                         {"tenant", "pbx1"}})
                               .dump());
  model.local_auth = true;

  // Exit code 3 fails the reset; the recorded output keeps the first line and shows the "new
  // password:" line as asterisks.
  model.exec_result = ExecResult{3, "line one\nnew password: hunter2hunter2\n", std::nullopt};
  EXPECT_EQ(reset(reseller, "pbx1")["message"], "Failed to reset tenant password");
  EXPECT_EQ(last()["level"], "ERROR");
  EXPECT_EQ(last()["reason"], "script-failed");
  EXPECT_EQ(last()["exitCode"], 3);
  EXPECT_EQ(last()["output"], "line one\n********\n");

  // An exec error with no exit code is logged as "exec-error", together with the error's text.
  model.exec_result = ExecResult{-1, "", NewError("Error executing command: no container")};
  EXPECT_EQ(reset(reseller, "pbx1")["message"], "Failed to reset tenant password");
  EXPECT_EQ(last()["reason"], "exec-error");
  EXPECT_EQ(last()["error"], "Error executing command: no container");

  // Exit code 0 counts as success even with an error, which is recorded as a warning.
  model.exec_result = ExecResult{0, "", NewError("warning: cache rebuilt")};
  json ok = reset(reseller, "pbx1");
  EXPECT_EQ(ok["data"], "Password reset successfully");
  EXPECT_EQ(last()["level"], "INFO");
  EXPECT_EQ(last()["event"], "tenant-password-reset");
  EXPECT_EQ(last()["warning"], "warning: cache rebuilt");

  model.exec_result = ExecResult{0, "done", std::nullopt};
  // A System Owner may reset another Reseller's tenant; with no error there is no warning field,
  // and no event row is written.
  EXPECT_EQ(reset(admin, "pbx2")["data"], "Password reset successfully");
  EXPECT_FALSE(last().contains("warning"));
  EXPECT_TRUE(ListAllEvents(10).empty()) << "no event row";
}

}  // namespace
}  // namespace vo::testing
