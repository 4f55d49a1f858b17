// A tenant's own API key on the integration API, with tenants made by the
// creation operation on the modelled host: its session acts on its own tenant
// as the tenant's owner would, and on nothing else.
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "api/request.h"
#include "store/api_keys.h"
#include "store/did_routes.h"
#include "store/resource_plans.h"
#include "store/settings.h"
#include "store/tenants.h"
#include "store/whitelists.h"
#include "tenants/tenant_host.h"

namespace vo::testing {
namespace {

class TenantKeyApi : public TenantTest {
 protected:
  void SetUp() override {
    TenantTest::SetUp();
    ClearApiActions();
    InstallApi(api_operations);
    CreateTenantParams made = request("own");
    made.owner = reseller_id;
    made.apps = {{"extensions", 10}};
    CreatedTenant created = operations->CreateTenant(made);
    EXPECT_EQ(run(created.task), TaskState::Completed);
    own = created.id;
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
    return {{"action", "update-tenant"}, {"token", token},     {"id", id},     {"name", t.name},
            {"diskspace", t.diskspace},  {"memory", t.memory}, {"cpu", t.cpu}, {"did_patterns", patterns}};
  }
  HostModel::Limits model_limits(const std::string& name) {
    std::lock_guard g(model.mutex);
    return model.limits[name];
  }
  static json denied() { return {{"status", "error"}, {"error", "Permission denied"}}; }

  TenantOperations api_operations{tasks};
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
      // A tenant that does not exist is refused as one it does not own.
      {{{"action", "tenant"}, {"id", "no-such-tenant"}}, false},
      {{{"action", "tenant"}, {"name", "nosuch"}}, false},
      {{{"action", "stop-tenant"}, {"name", "nosuch"}}, false},
      {{{"action", "update-tenant"}, {"name", "nosuch"}, {"cpu", 1}, {"memory", 1}, {"diskspace", 10}}, false},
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
  json change = update(token, own, {"0049"});
  change["owner"] = reseller_id;
  change["system_name"] = "Front Desk";
  json reply = ask(change);
  EXPECT_EQ(ended(reply), TaskState::Completed);
  Tenant t = *GetTenant(own);
  EXPECT_EQ(t.reseller_id, reseller_id);
  EXPECT_EQ(t.system_name, "Front Desk");
  EXPECT_EQ(ListTenantDIDRoutes(own), (std::vector<std::string>{"0049"}));
  // Its own tasks' status, and no other tenant's.
  json status = {{"action", "status"}, {"token", token}, {"task_id", reply["task_id"]}};
  EXPECT_EQ(ask(status), (json{{"status", "completed"}}));
  std::shared_ptr<Task> theirs = tasks.Create(
      "stop-container", "", [](Task&) {}, foreign);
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

// What the tenant's Reseller sold stays as sold: every update that asks to
// change it is refused and changes nothing; what the tenant runs itself (its
// system name, contact details, whitelist and exact numbers) it may change.
TEST_F(TenantKeyApi, TheKeysSessionKeepsWhatItsResellerSoldAndChangesWhatItRuns) {
  std::string token = login_by_key(own_key);
  std::string plan = ListResourcePlans().at(0).id;
  SetDIDRoutes({{own, "0044*"}, {foreign, "0033*"}});
  json services_200 = json::array(), all_200 = json::array();
  for (int k = 0; k < 200; ++k) {
    services_200.push_back({{"name", "svc" + std::to_string(k)}, {"internal_port", 20000 + k}});
    all_200.push_back("svc" + std::to_string(k));
  }
  json extra = json::array({{{"name", "Extra"}, {"internal_port", 7000}}});
  struct Case {
    const char* what;
    json members;
    const char* error;  // nullptr: allowed, the update completes and `check` holds
    std::function<bool()> check = nullptr;
  };
  const char* denied_text = "Permission denied";
  std::vector<Case> cases = {
      {"more CPU", {{"cpu", 4}}, denied_text},
      {"more memory", {{"memory", 6}}, denied_text},
      {"more disk", {{"diskspace", 20}}, denied_text},
      {"a plan", {{"resource_plan", plan}}, denied_text},
      {"a new name", {{"name", "renamed"}}, denied_text},
      {"another owner", {{"owner", other_reseller_id}}, denied_text},
      {"a higher add-on maximum", {{"apps", {{"extensions", 20}}}}, denied_text},
      {"an add-on more", {{"apps", {{"extensions", 10}, {"quastor", -1}}}}, denied_text},
      {"a service of its own", {{"services", extra}}, denied_text},
      {"a number block", {{"did_patterns", {"0044*", "0049*"}}}, denied_text},
      {"a one-digit wildcard", {{"did_patterns", {"004?"}}}, denied_text},
      {"a set of digits", {{"did_patterns", {"004[0-9]"}}}, denied_text},
      {"an escaped digit", {{"did_patterns", {"004\\5"}}}, denied_text},
      {"200 mapped ports",
       {{"services", services_200}, {"whitelist", {{{"address", "198.51.100.7"}, {"services", all_200}}}}},
       "A tenant may publish at most 100 service ports; this request publishes 200"},
      // What it may change.
      {"its system name",
       {{"system_name", "Front Desk"}},
       nullptr,
       [&] { return GetTenant(own)->system_name == "Front Desk"; }},
      {"its contact details",
       {{"contact", {{"name", "Desk"}, {"email", "desk@example.com"}}}},
       nullptr,
       [&] { return GetTenant(own)->email_address == "desk@example.com"; }},
      {"its whitelist",
       {{"whitelist", {{{"address", "198.51.100.7"}, {"description", "desk"}, {"services", {"SIP", "SSH"}}}}}},
       nullptr,
       [&] {
         Whitelist entries = GetTenantWhitelist(own).first;
         return entries.size() == 1 && entries[0].address == "198.51.100.7" && entries[0].description == "desk";
       }},
      {"its own owner, named",
       {{"owner", reseller_id}},
       nullptr,
       [&] { return GetTenant(own)->reseller_id == reseller_id; }},
      {"an exact number beside the block it holds",
       {{"did_patterns", {"0044*", "00491234"}}},
       nullptr,
       [&] {
         return ListTenantDIDRoutes(own) == std::vector<std::string>{"0044*", "00491234"};
       }},
  };
  for (const Case& c : cases) {
    json body = update(token, own, {"0044*"});
    body["apps"] = {{"extensions", 10}};
    for (const auto& [key, value] : c.members.items()) body[key] = value;
    Tenant before = *GetTenant(own);
    auto lists_before = GetTenantWhitelist(own);
    std::vector<DIDRoute> routes_before = ListDIDRoutes();
    HostModel::Limits limits_before = model_limits("own");
    json reply = ask(body);
    if (c.error) {
      EXPECT_EQ(reply, (json{{"status", "error"}, {"error", c.error}})) << c.what;
      Tenant after = *GetTenant(own);
      EXPECT_EQ(std::tie(after.name, after.reseller_id, after.resource_plan_id, after.diskspace, after.memory,
                         after.cpu, after.system_name, after.apps),
                std::tie(before.name, before.reseller_id, before.resource_plan_id, before.diskspace, before.memory,
                         before.cpu, before.system_name, before.apps))
          << c.what;
      EXPECT_EQ(GetTenantWhitelist(own).second.size(), lists_before.second.size()) << c.what;
      EXPECT_EQ(ListDIDRoutes(), routes_before) << c.what;
      EXPECT_EQ(model_limits("own"), limits_before) << c.what;
    } else {
      EXPECT_EQ(ended(reply), TaskState::Completed) << c.what << " " << reply.dump();
      EXPECT_TRUE(c.check()) << c.what;
    }
  }
  Tenant t = *GetTenant(own);
  EXPECT_EQ(std::tie(t.name, t.reseller_id, t.resource_plan_id, t.diskspace, t.memory, t.cpu),
            std::make_tuple(std::string("own"), reseller_id, std::string(), 10.0, 1.0, 1.0));
  EXPECT_EQ(t.apps.at("extensions").max, 10);
  EXPECT_FALSE(t.apps.contains("quastor") && t.apps.at("quastor").active);
  EXPECT_EQ(ListTenantDIDRoutes(foreign), (std::vector<std::string>{"0033*"}));
}

TEST_F(TenantKeyApi, OtherKeysKeepTheirRoleAndTheStoredKeyIsUnchanged) {
  AddApiKey("ops", "ops-key", kRoleSystemOwner);
  std::string ops = login_by_key("ops-key");
  EXPECT_EQ(ask({{"action", "tenants"}, {"token", ops}})["tenants"].size(), 3u);
  EXPECT_EQ(ask({{"action", "tenant"}, {"token", ops}, {"id", foreign}})["status"], "success");
  EXPECT_EQ(ask({{"action", "did-routes"}, {"token", ops}})["status"], "success");
  // The tenants' keys are stored as they always were.
  ASSERT_EQ(ListApiKeys().size(), 4u);
  for (const ApiKey& k : ListApiKeys()) EXPECT_EQ(k.role, kRoleSystemOwner) << k.name;
  EXPECT_EQ(GetTenant(own)->api_key_name, "SN-own");
  // Once its tenant is gone, the key's session reaches nothing.
  std::string token = login_by_key(own_key);
  vo::DeleteTenantRows(own);
  EXPECT_EQ(ask({{"action", "tenants"}, {"token", token}})["tenants"], json::array());
  EXPECT_EQ(ask({{"action", "tenant"}, {"token", token}, {"id", foreign}}), denied());
}

}  // namespace
}  // namespace vo::testing
