// A tenant's own API key on the integration API, with tenants made by the
// creation operation on the modelled host: its session acts on its own tenant
// as the tenant's owner would, and on nothing else.
#include <functional>
#include <future>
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
#include "tenants/tasks.h"
#include "tenants/tenant_host.h"

namespace vo::testing {
namespace {

class TenantKeyApi : public TenantTest {
 protected:
  void SetUp() override {
    TenantTest::SetUp();
    ClearApiActions();
    InstallApi(api_operations);
    // The own tenant is made through the creation operation, not through create(), with the
    // reseller as owner and an "extensions" maximum of 10, so that the model records the key it
    // was given under the name "own".
    CreateTenantParams made = request("own");
    made.owner = reseller_id;
    made.apps = {{"extensions", 10}};
    CreatedTenant created = operations->CreateTenant(made);
    // run drives the creation task to its end and returns the state it ended in; the tests below
    // need a Completed creation, with its rows and pushed key in place.
    EXPECT_EQ(run(created.task), TaskState::Completed);
    own = created.id;
    foreign = create("foreign", other_reseller_id);
    ownerless = create("loose");
    // The model's maps are read under its mutex because the task threads write them; at() throws
    // when no key was pushed for "own".
    std::lock_guard g(model.mutex);
    own_key = model.pushed_keys.at("own");
  }
  void TearDown() override {
    // Clearing the action table before the base teardown keeps the actions installed in SetUp from
    // reaching any later test.
    ClearApiActions();
    TenantTest::TearDown();
  }

  // Sends one body through the same handler a network request reaches, from a fixed peer address,
  // and parses whatever the handler wrote, so a reply that is not JSON throws here.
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
    // An empty token comes back when the reply carries none, so the requests that follow are
    // refused rather than the test crashing.
    return reply.value("token", "");
  }
  // The ending of the task a "pending" reply named (the API's tasks run on
  // the process-wide queue).
  std::optional<TaskState> ended(const json& reply) {
    EXPECT_EQ(reply.value("status", ""), "pending") << reply.dump();
    // A reply without task_id waits on id 0; an empty optional means the task did not end within
    // 20 seconds.
    return tasks.Wait(reply.value("task_id", int64_t{0}), std::chrono::seconds(20));
  }
  // A complete update of the tenant as stored, with these DID patterns.
  json update(const std::string& token, const std::string& id, const json& patterns) {
    // Built from the stored row, so name, disk, memory and cpu equal what the tenant already holds
    // and only did_patterns asks for anything; the dereference needs the tenant to exist.
    Tenant t = *GetTenant(id);
    return {{"action", "update-tenant"}, {"token", token},     {"id", id},     {"name", t.name},
            {"diskspace", t.diskspace},  {"memory", t.memory}, {"cpu", t.cpu}, {"did_patterns", patterns}};
  }
  HostModel::Limits model_limits(const std::string& name) {
    std::lock_guard g(model.mutex);
    // operator[] inserts default limits when the model holds none for the name, so a tenant the
    // host never saw compares as default limits.
    return model.limits[name];
  }
  // A token of a System Owner with a stored user.
  std::string operator_token() {
    // Adds a stored System Owner named operator; the login below expects that password to be
    // accepted for it.
    add_user("operator", kRoleSystemOwner);
    json reply = ask({{"action", "authenticate"}, {"username", "operator"}, {"password", "Secret-password-1"}});
    EXPECT_EQ(reply["status"], "success") << reply.dump();
    return reply.value("token", "");
  }
  // The exact reply each refusal is compared with; a refusal that differs from it in any member
  // fails the comparison.
  static json denied() { return {{"status", "error"}, {"error", "Permission denied"}}; }

  // Built over the fixture's task queue, so the tasks the API starts are the ones tasks.Wait in
  // ended() can see.
  TenantOperations api_operations{tasks};
  std::string own, foreign, ownerless, own_key;
};

TEST_F(TenantKeyApi, TheKeysSessionIsRefusedEverythingButItsOwnTenantAndTheOpenReads) {
  std::string token = login_by_key(own_key);
  // The foreign tenant holds a route beforehand, so the check after the loop shows the refused
  // route requests left it in place.
  SetDIDRoutes({{foreign, "0033*"}});
  struct Case {
    json request;
    bool allowed;
  };
  // Allowed requests are only checked for not being an error, since their replies differ; refused
  // ones must equal denied() exactly.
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
  // Each case is a copy, so adding the token does not alter the list.
  for (Case c : cases) {
    c.request["token"] = token;
    json reply = ask(c.request);
    if (c.allowed)
      EXPECT_NE(reply.value("status", ""), "error") << c.request.dump() << " " << reply.dump();
    else
      EXPECT_EQ(reply, denied()) << c.request.dump();
  }
  // The listing is filtered rather than refused: the session sees exactly one tenant, its own.
  json listing = ask({{"action", "tenants"}, {"token", token}});
  ASSERT_EQ(listing["tenants"].size(), 1u) << listing.dump();
  EXPECT_EQ(listing["tenants"][0]["id"], own);
  // Nothing that was refused changed anything.
  EXPECT_EQ(ListDIDRoutes(), (std::vector<DIDRoute>{{foreign, "0033*"}}));
  // "eth0" is the interface stored before the test; the refused set-dflt-net-interface would have
  // made it "eth1".
  EXPECT_EQ(GetSetting("interface"), "eth0");
  // Still the three tenants from SetUp: the refused create added none and the refused deletes
  // removed none.
  EXPECT_EQ(ListTenants().size(), 3u);
}

TEST_F(TenantKeyApi, TheKeysSessionUpdatesStopsAndStartsItsOwnTenantWhichKeepsItsOwner) {
  std::string token = login_by_key(own_key);
  json change = update(token, own, {"0049"});
  // Naming the owner it already has is allowed, and a system name rides along, so one update
  // checks both the owner and the change it may make.
  change["owner"] = reseller_id;
  change["system_name"] = "Front Desk";
  json reply = ask(change);
  // The update only takes effect through its task; the stored row is read after the task
  // completes.
  EXPECT_EQ(ended(reply), TaskState::Completed);
  Tenant t = *GetTenant(own);
  EXPECT_EQ(t.reseller_id, reseller_id);
  EXPECT_EQ(t.system_name, "Front Desk");
  EXPECT_EQ(ListTenantDIDRoutes(own), (std::vector<std::string>{"0049"}));
  // Its own tasks' status, and no other tenant's.
  json status = {{"action", "status"}, {"token", token}, {"task_id", reply["task_id"]}};
  // The session may read the status of a task it started itself.
  EXPECT_EQ(ask(status), (json{{"status", "completed"}}));
  // A task created directly on the queue for the foreign tenant; its status is refused, and so is
  // the status of id 0, which names no task, so the reply does not tell a missing task from
  // another tenant's.
  std::shared_ptr<Task> theirs = tasks.Create(
      "stop-container", "", [](Task&) {}, foreign);
  status["task_id"] = theirs->ID();
  EXPECT_EQ(ask(status), denied());
  status["task_id"] = 0;
  EXPECT_EQ(ask(status), denied());

  // Stop and start each run as a task; the model's state for "own" follows each one.
  EXPECT_EQ(ended(ask({{"action", "stop-tenant"}, {"token", token}, {"id", own}})), TaskState::Completed);
  EXPECT_EQ(model.state("own"), "stopped");
  // Start is addressed by name here rather than by id, and reaches the same tenant.
  EXPECT_EQ(ended(ask({{"action", "start-tenant"}, {"token", token}, {"name", "own"}})), TaskState::Completed);
  EXPECT_EQ(model.state("own"), "running");
  // Renamed, it is still its own; the other tenants stay out of reach.
  sql("update containers set name = 'renamed' where uuid = ?", {own});
  // After the row's name is changed directly in the store, a lookup by the new name is still
  // allowed and returns the own tenant's id.
  EXPECT_EQ(ask({{"action", "tenant"}, {"token", token}, {"name", "renamed"}})["tenant"]["id"], own);
  EXPECT_EQ(ask({{"action", "tenant"}, {"token", token}, {"name", "foreign"}}), denied());
}

// What the tenant's Reseller sold stays as sold: every update that asks to
// change it is refused and changes nothing; what the tenant runs itself (its
// system name, contact details, whitelist and exact numbers) it may change.
TEST_F(TenantKeyApi, TheKeysSessionKeepsWhatItsResellerSoldAndChangesWhatItRuns) {
  std::string token = login_by_key(own_key);
  // The id of the first stored plan; asking for any plan is asking for a change to what was sold.
  std::string plan = ListResourcePlans().at(0).id;
  // The own tenant holds the block "0044*", so the pattern cases below are measured against a held
  // block; the foreign route must outlive every case.
  SetDIDRoutes({{own, "0044*"}, {foreign, "0033*"}});
  json services_200 = json::array(), all_200 = json::array();
  // 200 services on ports 20000 to 20199 and one whitelist entry naming all of them, to go past
  // the bound of 100 published ports that the error text states.
  for (int k = 0; k < 200; ++k) {
    services_200.push_back({{"name", "svc" + std::to_string(k)}, {"internal_port", 20000 + k}});
    all_200.push_back("svc" + std::to_string(k));
  }
  json extra = json::array({{{"name", "Extra"}, {"internal_port", 7000}}});
  struct Case {
    const char* what;
    json members;
    const char* error;  // nullptr: allowed, the update completes and `check` holds
    // Left null for refused cases; only allowed cases call it.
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
         // True only when exactly the one entry was stored, with the address and description the
         // case sent.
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
         // The held block stays beside the exact number, in the order sent.
         return ListTenantDIDRoutes(own) == std::vector<std::string>{"0044*", "00491234"};
       }},
  };
  for (const Case& c : cases) {
    // Each case starts from a body that asks for nothing new: the stored values, the held block
    // and the created add-on maximum.
    json body = update(token, own, {"0044*"});
    body["apps"] = {{"extensions", 10}};
    // The case's members overwrite the matching members of the base body, and any member it adds
    // is appended.
    for (const auto& [key, value] : c.members.items()) body[key] = value;
    // Snapshots of everything a refused update could touch: the row, the whitelist, every DID
    // route and the host's limits.
    Tenant before = *GetTenant(own);
    auto lists_before = GetTenantWhitelist(own);
    std::vector<DIDRoute> routes_before = ListDIDRoutes();
    HostModel::Limits limits_before = model_limits("own");
    json reply = ask(body);
    // A set error means refused: the reply must be exactly that error and nothing may have
    // changed.
    if (c.error) {
      EXPECT_EQ(reply, (json{{"status", "error"}, {"error", c.error}})) << c.what;
      Tenant after = *GetTenant(own);
      // std::tie compares these members as tuples, field by field, against the snapshot.
      EXPECT_EQ(std::tie(after.name, after.reseller_id, after.resource_plan_id, after.diskspace, after.memory,
                         after.cpu, after.system_name, after.apps),
                std::tie(before.name, before.reseller_id, before.resource_plan_id, before.diskspace, before.memory,
                         before.cpu, before.system_name, before.apps))
          << c.what;
      // Only the number of whitelist services is compared, enough to show the 200 services were
      // not stored.
      EXPECT_EQ(GetTenantWhitelist(own).second.size(), lists_before.second.size()) << c.what;
      EXPECT_EQ(ListDIDRoutes(), routes_before) << c.what;
      // Unchanged model limits show the refusal came before anything reached the host.
      EXPECT_EQ(model_limits("own"), limits_before) << c.what;
    } else {
      // An allowed case must complete its task before its check reads the store.
      EXPECT_EQ(ended(reply), TaskState::Completed) << c.what << " " << reply.dump();
      EXPECT_TRUE(c.check()) << c.what;
    }
  }
  Tenant t = *GetTenant(own);
  // After every case the sold values are still those from creation: name "own", the reseller, no
  // plan, 10 disk, 1 memory, 1 cpu.
  EXPECT_EQ(std::tie(t.name, t.reseller_id, t.resource_plan_id, t.diskspace, t.memory, t.cpu),
            std::make_tuple(std::string("own"), reseller_id, std::string(), 10.0, 1.0, 1.0));
  EXPECT_EQ(t.apps.at("extensions").max, 10);
  // Passes when "quastor" is absent or present but inactive.
  EXPECT_FALSE(t.apps.contains("quastor") && t.apps.at("quastor").active);
  EXPECT_EQ(ListTenantDIDRoutes(foreign), (std::vector<std::string>{"0033*"}));
}

TEST_F(TenantKeyApi, OtherKeysKeepTheirRoleAndTheStoredKeyIsUnchanged) {
  // A System Owner key; its session lists all three tenants and may read the foreign tenant and
  // the DID routes.
  AddApiKey("ops", "ops-key", kRoleSystemOwner);
  std::string ops = login_by_key("ops-key");
  EXPECT_EQ(ask({{"action", "tenants"}, {"token", ops}})["tenants"].size(), 3u);
  EXPECT_EQ(ask({{"action", "tenant"}, {"token", ops}, {"id", foreign}})["status"], "success");
  EXPECT_EQ(ask({{"action", "did-routes"}, {"token", ops}})["status"], "success");
  // The tenants' keys are stored as they always were.
  ASSERT_EQ(ListApiKeys().size(), 4u);
  // Every stored key, the tenants' included, holds the System Owner role, so the tenant keys'
  // narrower reach above is not taken from a stored role.
  for (const ApiKey& k : ListApiKeys()) EXPECT_EQ(k.role, kRoleSystemOwner) << k.name;
  // The key name stored for the own tenant is "SN-own".
  EXPECT_EQ(GetTenant(own)->api_key_name, "SN-own");
  // Once its tenant is gone, the key's session reaches nothing.
  std::string token = login_by_key(own_key);
  // The rows are deleted directly, with no task, after the login; the session already held then
  // lists nothing and is still refused the foreign tenant.
  vo::DeleteTenantRows(own);
  EXPECT_EQ(ask({{"action", "tenants"}, {"token", token}})["tenants"], json::array());
  EXPECT_EQ(ask({{"action", "tenant"}, {"token", token}, {"id", foreign}}), denied());
}

// An add-on the API's list adds itself ("extensions" when the request names
// none) is no change the key asked for: a tenant without that add-on row
// takes a contact-only update, and keeps its add-ons as they are.
TEST_F(TenantKeyApi, AContactOnlyUpdateOfATenantWithoutTheExtensionsRowIsNoAddOnChange) {
  // Removes every add-on row of the tenant, so it holds no "extensions" row at all.
  sql("delete from container_apps where container = ?", {own});
  std::string token = login_by_key(own_key);
  // No "apps" member is sent, so the API supplies "extensions" on its own; that must not count as
  // a change the key asked for.
  json body = update(token, own, json::array());
  body["contact"] = {{"email", "desk@example.com"}};
  EXPECT_EQ(ended(ask(body)), TaskState::Completed);
  EXPECT_EQ(GetTenant(own)->email_address, "desk@example.com");
  // The supplied default was not stored: the tenant still has no add-ons.
  EXPECT_TRUE(GetTenant(own)->apps.empty());
  // An add-on it names itself is still a change it may not make.
  body["apps"] = {{"extensions", 10}};
  // The same body now naming extensions 10 would add a row the tenant lacks, so it is refused.
  EXPECT_EQ(ask(body), denied());
}

// What a Reseller or a tenant's own key may give one tenant is bounded: more
// DID patterns or whitelist entries than the bound, and than the tenant holds
// now, are refused before any task; a tenant that holds more keeps updates
// that give no more; the System Owner is not bounded.
TEST_F(TenantKeyApi, TheDIDPatternsAndWhitelistEntriesOneTenantIsGivenAreBounded) {
  std::string ops = operator_token();
  std::string token = login_by_key(own_key);
  // Distinct numbers: "0049" followed by 1000000 + from + i, so numbers(2) gives 00491000000 and
  // 00491000001.
  auto numbers = [](size_t n, int from = 0) {
    json list = json::array();
    for (size_t i = 0; i < n; ++i) list.push_back("0049" + std::to_string(1000000 + from + i));
    return list;
  };
  // 250 addresses per third octet, last octet 1 to 250; for example, i = 251 gives 198.51.1.2.
  auto entries = [](size_t n) {
    json list = json::array();
    for (size_t i = 0; i < n; ++i)
      list.push_back({{"address", "198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)},
                      {"services", {"SIP"}}});
    return list;
  };
  const std::string too_many_numbers = "A tenant may hold at most 2000 DID patterns; this request gives 2001";
  const std::string too_many_entries = "A tenant may hold at most 500 whitelist entries; this request gives 501";
  struct Case {
    const char* what;
    bool system_owner;
    json members;
    std::string error;  // empty: the update completes
  };
  // The cases build on one another in order: the System Owner's cases leave 2500 numbers and 600
  // entries, against which the key's last three are measured; 2401 is above both 2000 and the 2400
  // held by then, so it is refused.
  std::vector<Case> cases = {
      {"2001 numbers", false, {{"did_patterns", numbers(2001)}}, too_many_numbers},
      {"2001 numbers, one repeated",
       false,
       {{"did_patterns",
         [&] {
           json l = numbers(2001);
           // 2002 items with one repeated; the error still counts 2001, so a duplicate is counted
           // once.
           l.push_back(l[0]);
           return l;
         }()}},
       too_many_numbers},
      {"501 entries", false, {{"whitelist", entries(501)}}, too_many_entries},
      {"2000 numbers", false, {{"did_patterns", numbers(2000)}}, ""},
      {"the System Owner's 2500 numbers", true, {{"did_patterns", numbers(2500)}}, ""},
      {"the System Owner's 600 entries", true, {{"whitelist", entries(600)}}, ""},
      // The tenant holds 2500 numbers and 600 entries now.
      {"as many as it holds", false, {{"did_patterns", numbers(2500)}, {"whitelist", entries(600)}}, ""},
      {"fewer than it holds", false, {{"did_patterns", numbers(2400)}, {"whitelist", entries(550)}}, ""},
      {"more than it held",
       false,
       {{"did_patterns", numbers(2401)}},
       "A tenant may hold at most 2000 DID patterns; "
       "this request gives 2401"},
  };
  for (const Case& c : cases) {
    // Each body starts from what the tenant holds now: its numbers and its entries, each entry
    // rewritten with SIP only; the case then replaces members.
    json body = update(c.system_owner ? ops : token, own, json::array());
    body["apps"] = {{"extensions", 10}};
    auto [held_entries, held_services] = GetTenantWhitelist(own);
    json held_list = json::array();
    for (const WhitelistEntry& e : held_entries) held_list.push_back({{"address", e.address}, {"services", {"SIP"}}});
    body["whitelist"] = held_list;
    std::vector<std::string> held = ListTenantDIDRoutes(own);
    body["did_patterns"] = held;
    for (const auto& [key, value] : c.members.items()) body[key] = value;
    json reply = ask(body);
    if (c.error.empty()) {
      EXPECT_EQ(ended(reply), TaskState::Completed) << c.what << " " << reply.dump().substr(0, 200);
      continue;
    }
    EXPECT_EQ(reply, (json{{"status", "error"}, {"error", c.error}})) << c.what;
    // A refusal leaves the held numbers and the number of whitelist entries as they were.
    EXPECT_EQ(ListTenantDIDRoutes(own), held) << c.what;
    EXPECT_EQ(GetTenantWhitelist(own).first.size(), held_entries.size()) << c.what;
  }
  // The last completed case was "fewer than it holds", and the refused 2401 changed nothing, so
  // 2400 and 550 remain.
  EXPECT_EQ(ListTenantDIDRoutes(own).size(), 2400u);
  EXPECT_EQ(GetTenantWhitelist(own).first.size(), 550u);
}

// The port bound refuses only a request that publishes more than the bound
// and more than the tenant publishes now.
TEST_F(TenantKeyApi, ATenantStoredWithMorePortsThanTheBoundKeepsUpdatesThatPublishNoMore) {
  std::string ops = operator_token();
  std::string token = login_by_key(own_key);
  auto lists = [](int n) {
    json services = json::array(), names = json::array();
    for (int k = 0; k < n; ++k) {
      services.push_back({{"name", "svc" + std::to_string(k)}, {"internal_port", 20000 + k}});
      names.push_back("svc" + std::to_string(k));
    }
    return std::pair{services, json::array({{{"address", "198.51.100.7"}, {"services", names}}})};
  };
  // 150 services and one entry enabling each of them are stored directly, so the tenant already
  // publishes more than the bound of 100 before any request.
  WhitelistServices stored;
  for (int k = 0; k < 150; ++k) stored.push_back(WhitelistService{"", "svc" + std::to_string(k), 20000 + k});
  WhitelistEntry entry;
  entry.address = "198.51.100.7";
  entry.enabled.assign(stored.size(), true);
  SetTenantWhitelist(own, stored, {entry});
  struct Case {
    const char* what;
    bool system_owner;
    int ports;
    bool allowed;
  };
  // In order: the System Owner and the key each keep 150, no more than held; the System Owner's
  // 151 is refused, so unlike the pattern and entry bounds, this one binds the System Owner too.
  for (const Case& c :
       {Case{"the System Owner's contact change", true, 150, true}, Case{"the key's contact change", false, 150, true},
        Case{"the System Owner's one port more", true, 151, false}}) {
    json body = update(c.system_owner ? ops : token, own, json::array());
    body["apps"] = {{"extensions", 10}};
    // The case's text goes into the contact name, so each allowed case leaves its own mark for the
    // check after it.
    body["contact"] = {{"name", c.what}};
    auto [services, whitelist] = lists(c.ports);
    body["services"] = services;
    body["whitelist"] = whitelist;
    json reply = ask(body);
    if (c.allowed) {
      EXPECT_EQ(ended(reply), TaskState::Completed) << c.what << " " << reply.dump().substr(0, 200);
      EXPECT_EQ(GetTenant(own)->contact_name, c.what);
    } else {
      EXPECT_EQ(reply, (json{{"status", "error"},
                             {"error", "A tenant may publish at most 100 service ports; this request publishes 151"}}))
          << c.what;
    }
  }
  // The tenant's services less the shared list still number 150: the refused 151 added none.
  EXPECT_EQ(GetTenantWhitelist(own).second.size() - GetWhitelistServices().size(), 150u);
}

// A tenant's own key (and a Reseller) has at most kMaxWaitingTenantTasks
// tasks waiting for its tenant: beyond, its request is refused before any
// task, and the System Owner's task waits behind no more than those.
TEST_F(TenantKeyApi, TheTasksAKeyHasWaitingForItsTenantAreBounded) {
  std::string ops = operator_token();
  std::string token = login_by_key(own_key);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The blocker waits on the promise, holding the queue so the tenant's tasks stay waiting until
  // release.
  std::shared_ptr<Task> blocker = tasks.Create("block", "", [released](Task&) { released.wait(); });
  blocker->Start();
  std::vector<json> replies;
  // Two more updates than the bound, each with a different system name.
  for (size_t i = 0; i < kMaxWaitingTenantTasks + 2; ++i) {
    json body = update(token, own, json::array());
    body["apps"] = {{"extensions", 10}};
    body["system_name"] = "Desk " + std::to_string(i);
    replies.push_back(ask(body));
  }
  // The text fixes the bound at 4, so it must change together with kMaxWaitingTenantTasks.
  json refusal = {{"status", "error"},
                  {"error", "This tenant already has 4 tasks waiting; try again once they have run"}};
  for (size_t i = 0; i < replies.size(); ++i) {
    if (i < kMaxWaitingTenantTasks)
      EXPECT_EQ(replies[i].value("status", ""), "pending") << i;
    else
      EXPECT_EQ(replies[i], refusal) << i;
  }
  // A stop counts against the same bound as the updates.
  EXPECT_EQ(ask({{"action", "stop-tenant"}, {"token", token}, {"id", own}}), refusal);
  // The System Owner is not bounded; another tenant's owner neither.
  json theirs = update(ops, own, json::array());
  theirs["apps"] = {{"extensions", 10}};
  theirs["system_name"] = "Operator";
  // The System Owner's update is queued behind the key's waiting tasks and is not refused.
  json operator_reply = ask(theirs);
  EXPECT_EQ(operator_reply.value("status", ""), "pending");
  // Releasing the blocker lets the queued tasks run; the operator's, queued last, is the one that
  // leaves its system name.
  release.set_value();
  for (size_t i = 0; i < kMaxWaitingTenantTasks; ++i) EXPECT_EQ(ended(replies[i]), TaskState::Completed) << i;
  EXPECT_EQ(ended(operator_reply), TaskState::Completed);
  EXPECT_EQ(GetTenant(own)->system_name, "Operator");
  // Once they have run, the key may ask again.
  json again = update(token, own, json::array());
  again["apps"] = {{"extensions", 10}};
  // With nothing left waiting, a new update from the key is taken and completes.
  EXPECT_EQ(ended(ask(again)), TaskState::Completed);
}

}  // namespace
}  // namespace vo::testing
