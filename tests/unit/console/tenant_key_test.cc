// A console connection bound to the session of a tenant's own API key, with
// tenants made by the creation operation on the modelled host: it acts on its
// own tenant as the tenant's owner would, and on nothing else.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/login.h"
#include "console/all_actions.h"
#include "store/did_routes.h"
#include "tenant_console.h"

namespace vo::testing {
namespace {

// Fixture whose connection acts through the session that logging in with the "own" tenant's pushed
// key gives, with one tenant under each Reseller so that reach beyond its own tenant can be seen.
class TenantKeyConsole : public ConsoleTenantTest {
 protected:
  // Every console action is registered, not only the tenant ones, so the frames below for
  // settings, Resellers, images and the like reach their handlers and are judged against this
  // session.
  void register_actions() override { RegisterAllConsoleActions(*operations); }
  void SetUp() override {
    ConsoleTenantTest::SetUp();
    // create runs the tenant creation operation on the modelled host; that is what pushes the key
    // read below into model.pushed_keys.
    own = create("own", reseller_id);
    foreign = create("foreign", other_reseller_id);
    std::string key;
    {
      // The model is read under its own mutex; at() throws if no key was pushed for "own", which
      // fails SetUp.
      std::lock_guard g(model.mutex);
      key = model.pushed_keys.at("own");
    }
    // connect("") gives a connection with no session; the key login's session is attached to it by
    // hand below.
    bound = connect("");
    // The login needs a client address; if it returns no session the ASSERT ends SetUp before a
    // session id is set.
    std::optional<Session> s = LoginUserByKey(key, "10.199.0.20:41000");
    ASSERT_TRUE(s);
    // The session id is written under the client's mutex, the lock its other users hold when they
    // read it.
    std::unique_lock lock(bound.client->mutex);
    bound.client->session_id = s->id;
  }

  std::string own, foreign;
  TenantConsole bound;
};

// Each frame's reply is cut down to one answer: its status, or, for an error, its message. A
// foreign tenant must get the same message as one that does not exist. The closing checks show
// that the listing and search return only the own tenant and that the refused routing and settings
// frames changed nothing.
TEST_F(TenantKeyConsole, OnlyItsOwnTenantIsWithinReach) {
  // A route on the foreign tenant makes the final ListDIDRoutes check show that no refused routing
  // frame removed or replaced it.
  SetDIDRoutes({{foreign, "0033*"}});
  struct Case {
    json frame;
    const char* answer;  // "success", "rejected", or the error's message
  };
  std::vector<Case> cases = {
      {{{"action", "container"}, {"uuid", own}}, "success"},
      {{{"action", "container-did-routing"}, {"uuid", own}}, "success"},
      {{{"action", "apps"}}, "success"},
      {{{"action", "container"}, {"uuid", foreign}}, "Tenant does not exist"},
      {{{"action", "container-did-routing"}, {"uuid", foreign}}, "Tenant does not exist"},
      {{{"action", "start-container"}, {"uuid", foreign}}, "Tenant does not exist"},
      {{{"action", "stop-container"}, {"uuid", foreign}}, "Tenant does not exist"},
      {{{"action", "update-container"}, {"item", {{"uuid", foreign}, {"name", "foreign"}}}}, "Tenant does not exist"},
      {{{"action", "reset-tenant-password"}, {"tenant_name", "foreign"}}, "Tenant does not exist"},
      {{{"action", "remove-container"}, {"uuid", own}}, "rejected"},
      {{{"action", "create-container"}, {"item", {{"name", "new"}}}}, "rejected"},
      {{{"action", "upgrade-containers"}, {"uuids", {own}}}, "rejected"},
      {{{"action", "did-routing"}}, "rejected"},
      {{{"action", "update-did-routing"}, {"did_routes", json::array()}}, "rejected"},
      {{{"action", "export-did-routing"}, {"type", "csv"}}, "rejected"},
      {{{"action", "settings"}}, "rejected"},
      {{{"action", "host-whitelist"}}, "rejected"},
      {{{"action", "whitelist-services"}}, "rejected"},
      {{{"action", "set"}, {"name", "interface"}, {"value", "eth1"}}, "rejected"},
      {{{"action", "update-settings"}}, "rejected"},
      {{{"action", "resellers"}}, "rejected"},
      {{{"action", "create-reseller"}}, "rejected"},
      {{{"action", "resource-plans"}}, "rejected"},
      {{{"action", "events"}}, "rejected"},
      {{{"action", "interfaces"}}, "rejected"},
      {{{"action", "images"}}, "rejected"},
      {{{"action", "start-dump"}}, "rejected"},
      {{{"action", "update-auth"}}, "rejected"},
      {{{"action", "cancel"}, {"task_id", 1}}, "rejected"},
  };
  for (const Case& c : cases) {
    json reply = bound.send(c.frame);
    std::string answer = reply.value("status", "");
    // Errors are compared by message, so "rejected" and an error's text are never confused with
    // each other.
    if (answer == "error") answer = reply.value("message", "");
    EXPECT_EQ(answer, c.answer) << c.frame.dump() << " " << reply.dump();
  }
  json list = bound.send({{"action", "containers"}});
  ASSERT_EQ(list["data"].size(), 1u) << list.dump();
  EXPECT_EQ(list["data"][0]["uuid"], own);
  // The query "o" matches both names, "own" and "foreign", so a single result shows scoping rather
  // than a narrow query.
  json found = bound.send({{"action", "search"}, {"query", "o"}});
  EXPECT_EQ(found["data"]["containers"], (json{{{"uuid", own}, {"name", "own"}}}));
  EXPECT_EQ(ListDIDRoutes(), (std::vector<DIDRoute>{{foreign, "0033*"}}));
  // Still the setting's value despite the refused "set" frame above, which asked for "eth1".
  EXPECT_EQ(GetSetting("interface"), "eth0");
}

TEST_F(TenantKeyConsole, ItUpdatesStopsAndStartsItsOwnTenantWhichKeepsItsOwner) {
  Tenant t = *GetTenant(own);
  // The item copies the stored sizes but sends an empty owner and a new system name; both are
  // accepted in the later update, which leaves the Reseller as owner.
  json item = {{"uuid", own},           {"name", t.name},           {"owner", ""},
               {"system_name", "Desk"}, {"diskspace", t.diskspace}, {"memory", t.memory},
               {"cpu", t.cpu}};
  // What its Reseller sold it keeps, on the console as on the API.
  for (const json& change : {json{{"item", {{"cpu", 4}}}}, json{{"item", {{"memory", 6}}}},
                             json{{"item", {{"name", "renamed"}}}}, json{{"item", {{"owner", other_reseller_id}}}},
                             json{{"apps", {{"quastor", -1}}}}, json{{"did_routes", {{{"pattern", "0049*"}}}}}}) {
    // Keys under "item" are merged into the copy by update(), overwriting those fields; any other
    // key, such as "apps" or "did_routes", is put beside the item.
    json frame = {{"action", "update-container"}, {"item", item}};
    for (const auto& [key, value] : change.items()) {
      if (key == "item")
        frame["item"].update(value);
      else
        frame[key] = value;
    }
    json reply = bound.send(frame);
    // Every change in the list must be refused with "Permission denied"; the pattern "0049*" is
    // among them, while "0049" is accepted below.
    EXPECT_EQ(reply.value("message", ""), "Permission denied") << change.dump() << " " << reply.dump();
  }
  // The refused cpu change left the stored value as it was.
  EXPECT_EQ(GetTenant(own)->cpu, t.cpu);
  json frame = {{"action", "update-container"}, {"item", item}, {"did_routes", {{{"pattern", "0049"}}}}};
  EXPECT_EQ(ended(bound.send(frame)), TaskState::Completed);
  t = *GetTenant(own);
  EXPECT_EQ(t.reseller_id, reseller_id);
  EXPECT_EQ(t.system_name, "Desk");
  EXPECT_EQ(ListTenantDIDRoutes(own), (std::vector<std::string>{"0049"}));

  EXPECT_EQ(ended(bound.send({{"action", "stop-container"}, {"uuid", own}})), TaskState::Completed);
  EXPECT_EQ(model.state("own"), "stopped");
  // The foreign tenant is stopped directly through the operations as the System Owner, so if the
  // batch below started it, its state would show that.
  ASSERT_EQ(run(operations->StopTenant(foreign, *GetUser(admin_id), "192.0.2.50")), TaskState::Completed);
  // The batch lists the foreign tenant first and still completes; only the own tenant is started.
  EXPECT_EQ(ended(bound.send({{"action", "start-containers"}, {"uuids", {foreign, own}}})), TaskState::Completed);
  // The batch's sub-tasks ran before a task queued after them.
  ASSERT_EQ(run(queue->Create("marker", "", [](Task&) {})), TaskState::Completed);
  // Checked only after the marker task has run, so the batch's sub-tasks have already finished.
  EXPECT_EQ(model.state("own"), "running");
  EXPECT_EQ(model.state("foreign"), "stopped");
}

}  // namespace
}  // namespace vo::testing
