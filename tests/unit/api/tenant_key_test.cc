// A tenant's own API key on the integration API, with tenants made by the
// creation operation on the modelled host: its session acts on its own tenant
// as the tenant's owner would, and on nothing else.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "api/request.h"
#include "store/api_keys.h"
#include "store/did_routes.h"
#include "store/settings.h"
#include "store/tenants.h"
#include "tenants/tenant_host.h"

namespace vo::testing {
namespace {

class TenantKeyApi : public TenantTest {
 protected:
  void SetUp() override {
    TenantTest::SetUp();
    ClearApiActions();
    InstallApi(api_actions);
    own = create("own", reseller_id);
    foreign = create("foreign", other_reseller_id);
    ownerless = create("loose");
    std::lock_guard g(model.mutex);
    own_key = model.pushed_keys.at("own");
  }
  void TearDown() override {
    ClearApiActions();
    TenantTest::TearDown();
  }

  json ask(const json& body) {
    HttpRequest request;
    request.body() = body.dump();
    HttpResponse response;
    HandleApiRequest(response, request, "10.199.0.20:41000");
    return json::parse(response.body());
  }
  std::string login_by_key(const std::string& key) {
    json reply = ask({{"action", "authenticate"}, {"key", key}});
    EXPECT_EQ(reply["status"], "success") << reply.dump();
    return reply.value("token", "");
  }
  // The ending of the task a "pending" reply named (the API's tasks run on
  // the process-wide queue).
  std::optional<TaskState> ended(const json& reply) {
    EXPECT_EQ(reply.value("status", ""), "pending") << reply.dump();
    return tasks.Wait(reply.value("task_id", int64_t{0}), std::chrono::seconds(20));
  }
  // A complete update of the tenant as stored, with these DID patterns.
  json update(const std::string& token, const std::string& id, const json& patterns) {
    Tenant t = *GetTenant(id);
    return {{"action", "update-tenant"}, {"token", token}, {"id", id}, {"name", t.name},
            {"diskspace", t.diskspace}, {"memory", t.memory}, {"cpu", t.cpu}, {"did_patterns", patterns}};
  }
  static json denied() { return {{"status", "error"}, {"error", "Permission denied"}}; }

  Actions api_actions{tasks};
  std::string own, foreign, ownerless, own_key;
};

TEST_F(TenantKeyApi, TheKeysSessionIsRefusedEverythingButItsOwnTenantAndTheOpenReads) {
  std::string token = login_by_key(own_key);
  SetDIDRoutes({{foreign, "0033*"}});
  struct Case {
    json request;
    bool allowed;
  };
  std::vector<Case> cases = {
      {{{"action", "version"}}, true},
      {{{"action", "apps"}}, true},
      {{{"action", "tenant"}, {"id", own}}, true},
      {{{"action", "tenant"}, {"name", "own"}}, true},
      {{{"action", "tenant"}, {"id", foreign}}, false},
      {{{"action", "tenant"}, {"id", ownerless}}, false},
      {{{"action", "start-tenant"}, {"id", own}}, true},  // running: nothing to do
      {{{"action", "start-tenant"}, {"id", foreign}}, false},
      {{{"action", "stop-tenant"}, {"id", foreign}}, false},
      {{{"action", "stop-tenant"}, {"name", "loose"}}, false},
      {{{"action", "update-tenant"}, {"id", foreign}, {"cpu", 1}, {"memory", 1}, {"diskspace", 10}}, false},
      {{{"action", "update-tenant"}, {"id", ownerless}, {"cpu", 1}, {"memory", 1}, {"diskspace", 10}}, false},
      {{{"action", "delete-tenant"}, {"id", own}}, false},
      {{{"action", "delete-tenant"}, {"id", ownerless}}, false},
      {{{"action", "create-tenant"}, {"name", "new"}, {"image", "pbx"}, {"cpu", 1}, {"memory", 1}, {"diskspace", 10}},
       false},
      {{{"action", "did-routes"}}, false},
      {{{"action", "update-did-routes"}, {"did-routes", json::array({{{"uuid", own}, {"pattern", "*"}}})}}, false},
      {{{"action", "enable-did-routing"}, {"did-routing", false}}, false},
      {{{"action", "set-dflt-net-interface"}, {"iface", "eth1"}}, false},
      {{{"action", "set-dflt-image"}, {"image", "pbx"}}, false},
      {{{"action", "set-overprovision"}, {"overprov_cpu", 500}, {"overprov_memory", 500}}, false},
      {{{"action", "resources-status"}}, false},
      {{{"action", "resource-plans"}}, false},
      {{{"action", "images"}}, false},
      {{{"action", "net-interfaces"}}, false},
  };
  for (Case c : cases) {
    c.request["token"] = token;
    json reply = ask(c.request);
    if (c.allowed)
      EXPECT_NE(reply.value("status", ""), "error") << c.request.dump() << " " << reply.dump();
    else
      EXPECT_EQ(reply, denied()) << c.request.dump();
  }
  json listing = ask({{"action", "tenants"}, {"token", token}});
  ASSERT_EQ(listing["tenants"].size(), 1u) << listing.dump();
  EXPECT_EQ(listing["tenants"][0]["id"], own);
  // Nothing that was refused changed anything.
  EXPECT_EQ(ListDIDRoutes(), (std::vector<DIDRoute>{{foreign, "0033*"}}));
  EXPECT_EQ(GetSetting("interface"), "eth0");
  EXPECT_EQ(ListTenants().size(), 3u);
}

TEST_F(TenantKeyApi, TheKeysSessionUpdatesStopsAndStartsItsOwnTenantWhichKeepsItsOwner) {
  std::string token = login_by_key(own_key);
  json change = update(token, own, {"0049*"});
  change["owner"] = other_reseller_id;
  change["system_name"] = "Front Desk";
  json reply = ask(change);
  EXPECT_EQ(ended(reply), TaskState::Completed);
  Tenant t = *GetTenant(own);
  EXPECT_EQ(t.reseller_id, reseller_id);
  EXPECT_EQ(t.system_name, "Front Desk");
  EXPECT_EQ(ListTenantDIDRoutes(own), (std::vector<std::string>{"0049*"}));
  // Its own tasks' status, and no other tenant's.
  json status = {{"action", "status"}, {"token", token}, {"task_id", reply["task_id"]}};
  EXPECT_EQ(ask(status), (json{{"status", "completed"}}));
  std::shared_ptr<Task> theirs = tasks.Create("stop-container", "", [](Task&) {}, foreign);
  status["task_id"] = theirs->ID();
  EXPECT_EQ(ask(status), denied());
  status["task_id"] = 0;
  EXPECT_EQ(ask(status), denied());

  EXPECT_EQ(ended(ask({{"action", "stop-tenant"}, {"token", token}, {"id", own}})), TaskState::Completed);
  EXPECT_EQ(model.state("own"), "stopped");
  EXPECT_EQ(ended(ask({{"action", "start-tenant"}, {"token", token}, {"name", "own"}})), TaskState::Completed);
  EXPECT_EQ(model.state("own"), "running");
  // Renamed, it is still its own; the other tenants stay out of reach.
  sql("update containers set name = 'renamed' where uuid = ?", {own});
  EXPECT_EQ(ask({{"action", "tenant"}, {"token", token}, {"name", "renamed"}})["tenant"]["id"], own);
  EXPECT_EQ(ask({{"action", "tenant"}, {"token", token}, {"name", "foreign"}}), denied());
}

TEST_F(TenantKeyApi, OtherKeysKeepTheirRoleAndTheStoredKeyIsUnchanged) {
  AddApiKey("ops", "ops-key", kRoleSystemOwner);
  std::string ops = login_by_key("ops-key");
  EXPECT_EQ(ask({{"action", "tenants"}, {"token", ops}})["tenants"].size(), 3u);
  EXPECT_EQ(ask({{"action", "tenant"}, {"token", ops}, {"id", foreign}})["status"], "success");
  EXPECT_EQ(ask({{"action", "did-routes"}, {"token", ops}})["status"], "success");
  // The tenants' keys are stored as they always were.
  ASSERT_EQ(ListApiKeys().size(), 4u);
  for (const ApiKey& k : ListApiKeys()) EXPECT_EQ(k.Role, kRoleSystemOwner) << k.Name;
  EXPECT_EQ(GetTenant(own)->api_key_name, "SN-own");
  // Once its tenant is gone, the key's session reaches nothing.
  std::string token = login_by_key(own_key);
  vo::DeleteTenantRows(own);
  EXPECT_EQ(ask({{"action", "tenants"}, {"token", token}})["tenants"], json::array());
  EXPECT_EQ(ask({{"action", "tenant"}, {"token", token}, {"id", foreign}}), denied());
}

}  // namespace
}  // namespace vo::testing
