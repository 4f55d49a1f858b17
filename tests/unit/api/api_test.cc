// The integration API's endpoint and actions on a seeded store with fake host
// adapters: the dialect of its members, the error text, the add-on list, and
// what a failing host step leaves behind.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/addons.h"
#include "api/api.h"
#include "api/request.h"
#include "auth/auth_fixture.h"
#include "kit/swap.h"
#include "kit/unfaked.h"
#include "server/request_members.h"
#include "store/did_routes.h"
#include "store/settings.h"
#include "store/settings_keys.h"
#include "store/tenants.h"
#include "store/whitelists.h"
#include "tenants/fake_kamailio.h"
#include "tenants/tasks.h"

namespace vo::testing {
namespace {

using nlohmann::json;

// Only the exact form "<br/>" is removed. "<br>" and "<br />" stay, and the space before the
// second break survives, giving "ab c<br>d<br />". Two breaks and nothing else leave an empty
// text.
TEST(ApiErrorText, RemovesEveryBreakAndNothingElse) {
  EXPECT_EQ(ApiErrorText("a<br/>b <br/>c<br>d<br />"), "ab c<br>d<br />");
  EXPECT_EQ(ApiErrorText("<br/><br/>"), "");
}

// In the Api dialect an exact key wins over one that differs only in case, so "token" finds
// "exact", not "upper". With no exact key, a key in another case is accepted, as "Name" is for
// "name". Without the dialect argument the lookup is exact, so "name" yields "".
TEST(ApiDialect, NamesMatchExactlyFirstThenInAnyCase) {
  json j = {{"TOKEN", "upper"}, {"token", "exact"}, {"Name", "n"}};
  EXPECT_EQ(member_text(j, "token", Dialect::Api), "exact");
  EXPECT_EQ(member_text(j, "name", Dialect::Api), "n");
  EXPECT_EQ(member_text(j, "name"), "");
  EXPECT_EQ(member_text(json{{"tOkEn", "x"}}, "token", Dialect::Api), "x");
}

// In the Api dialect the member must be a JSON integer that fits int64. 5.0 and 1e3 are floating
// numbers, 9223372036854775808 is 2^63, one past the int64 maximum, and "5" is a string, so each
// one raises.
TEST(ApiDialect, IntegersMustBeWrittenAsIntegersThatFit) {
  EXPECT_EQ(member_integer(json::parse(R"({"n": 5})"), "n", Dialect::Api), 5);
  EXPECT_EQ(member_integer(json::parse(R"({"n": -5})"), "n", Dialect::Api), -5);
  for (const char* text : {R"({"n": 5.0})", R"({"n": 1e3})", R"({"n": 9223372036854775808})", R"({"n": "5"})"})
    EXPECT_THROW(member_integer(json::parse(text), "n", Dialect::Api), WrappedError) << text;
  // The console takes a whole number written with a fraction.
  EXPECT_EQ(member_integer(json::parse(R"({"n": 5.0})"), "n"), 5);
  // Even the console dialect rejects 2^63, because no int64 can hold it.
  EXPECT_THROW(member_integer(json::parse(R"({"n": 9223372036854775808})"), "n"), WrappedError);
}

// ClearApiActions runs before InstallApi and again at teardown, so each test starts and ends with
// the action table cleared. The admin token comes from a real authenticate request sent through
// ask.
class ApiTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    ClearApiActions();
    InstallApi(tenant_operations());
    token = login_api("admin", admin_password);
  }
  void TearDown() override {
    ClearApiActions();
    AuthTest::TearDown();
  }

  // The reply to the body, as sent from `address`.
  json ask(const std::string& body, const std::string& address = "127.0.0.1:40000") {
    HttpRequest request;
    request.body() = body;
    HttpResponse response;
    HandleApiRequest(response, request, address);
    EXPECT_EQ(response[boost::beast::http::field::content_type], "application/json");
    last_body = response.body();
    return json::parse(response.body());
  }
  // A JSON body is serialized with dump and then takes the same path as a text body.
  json ask(const json& body, const std::string& address = "127.0.0.1:40000") { return ask(body.dump(), address); }

  // On a failed login the EXPECT records the reply, and an empty token is returned so the test
  // goes on and fails later.
  std::string login_api(const std::string& username, const std::string& password) {
    json reply = ask(json{{"action", "authenticate"}, {"username", username}, {"password", password}});
    EXPECT_EQ(reply["status"], "success") << reply.dump();
    return reply.value("token", "");
  }

  static json error(const std::string& message) { return {{"status", "error"}, {"error", message}}; }

  // Records are converted from ordered_json to json, so they compare without regard to member
  // order.
  std::vector<json> audit(const std::string& event) {
    std::vector<json> found;
    for (const nlohmann::ordered_json& r : records.records())
      if (r.value("event", "") == event) found.push_back(json(r));
    return found;
  }

  std::string token;
  std::string last_body;
};

// A list gives each name the value -1 and counts a repeated name once. An object keeps its values,
// except "zrq-basic" 0, which becomes -1. "extensions" gets the second argument, -7, unless the
// object sets it. A number, null, a fraction or a non-text list element drop every named entry,
// while [null] yields the name "".
TEST_F(ApiTest, TheAddOnListReadsListsAndObjectsAndAddsTheEditionsDefaults) {
  struct Case {
    const char* apps;
    std::map<std::string, int64_t> want;
  };
  std::vector<Case> cases = {
      {R"(["quastor", "rooms", "quastor"])", {{"quastor", -1}, {"rooms", -1}, {"extensions", -7}}},
      {R"({"zrq-basic": 0, "extensions": 20, "rooms": 0})", {{"zrq-basic", -1}, {"extensions", 20}, {"rooms", 0}}},
      {R"(5)", {{"extensions", -7}}},
      {R"(null)", {{"extensions", -7}}},
      {R"({"quastor": 1.5})", {{"extensions", -7}}},
      {R"(["quastor", 3])", {{"extensions", -7}}},
      {R"([null])", {{"", -1}, {"extensions", -7}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ApiAddonList(json::parse(c.apps), -7), c.want) << c.apps;
  // With this setting at "yes", the defaults change: "zrq-advanced" 0 is added and no "extensions"
  // entry appears.
  SetSetting(setting::kNorvane, "yes");
  EXPECT_EQ(ApiAddonList(json::parse(R"({"zrq-basic": 5})"), -7),
            (std::map<std::string, int64_t>{{"zrq-basic", 5}, {"zrq-advanced", 0}}));
}

TEST_F(ApiTest, AReplyWithTextThatIsNotUtf8IsStillSent) {
  // Stored texts may hold any bytes: a plan name is one.
  sql("delete from resource_limits");
  sql("insert into resource_limits(uuid, name, description, diskspace, memory, cpu, memory_type) "
      "values ('p', ?, '', 5, 1, 1, 'hard')",
      {std::string("bad\xff")});
  json reply = ask(json{{"action", "resource-plans"}, {"token", token}});
  // The invalid byte 0xff is sent as U+FFFD, encoded EF BF BD, and the reply is not refused.
  EXPECT_EQ(reply["resource_plans"][0]["name"], "bad\xef\xbf\xbd");
}

// Firewall fake: it reports `listed` as the host's interfaces, counts each Apply, and raises
// `fail` from Apply whenever that text is not empty.
struct Interfaces : UnfakedFirewall {
  std::vector<IfaceInfo> GetInterfaces() override { return listed; }
  void Apply(const FirewallRules&) override {
    ++applied;
    if (!fail.empty()) throw NewError(fail);
  }
  std::vector<IfaceInfo> listed;
  int applied = 0;
  std::string fail;
};

// "bad name" is rejected although it is listed, and "eth2" because it is not listed. Neither
// request reaches Apply or changes the stored setting.
TEST_F(ApiTest, TheDefaultInterfaceMustBeAHostInterfaceWithAValidName) {
  Interfaces fw;
  fw.listed = {{"eth0", "()"}, {"bad name", "()"}, {"eth1", "()"}};
  ScopedSwap<Firewall*> swap(firewall, &fw);
  json set = {{"action", "set-dflt-net-interface"}, {"token", token}};
  set["iface"] = "bad name";
  EXPECT_EQ(ask(set), error("Invalid interface name"));
  set["iface"] = "eth2";
  EXPECT_EQ(ask(set), error("Invalid interface name"));
  EXPECT_EQ(fw.applied, 0);
  EXPECT_EQ(GetSetting(setting::kInterface), "");

  // A failed rebuild keeps the setting and its audit record, and is the reply.
  set["iface"] = "eth1";
  // The failure text holds no "<br/>", so the error reply carries it unchanged.
  fw.fail = "iptables-restore: line 3 failed";
  EXPECT_EQ(ask(set), error("iptables-restore: line 3 failed"));
  EXPECT_EQ(GetSetting(setting::kInterface), "eth1");
  EXPECT_EQ(audit("api_set_dflt_net_interface").size(), 1u);
  EXPECT_EQ(fw.applied, 1);
}

TEST_F(ApiTest, AFailedDialPlanRebuildKeepsTheStoredRoutesAndWritesNoAuditRecord) {
  FakeKamailio sip;
  ScopedSwap<Kamailio*> swap(kamailio, &sip);
  std::string tid = add_tenant("t1");
  sip.fail = "kamcmd: dialplan.reload failed<br/>twice";
  json update = {{"action", "update-did-routes"}, {"token", token}};
  update["did-routes"] = json::array({json{{"uuid", tid}, {"pattern", "0049*"}}});
  // The "<br/>" in the adapter's failure text is removed in the error reply, giving "failedtwice".
  EXPECT_EQ(ask(update), error("kamcmd: dialplan.reload failedtwice"));
  EXPECT_EQ(ListDIDRoutes(), (std::vector<DIDRoute>{{tid, "0049*"}}));
  EXPECT_TRUE(audit("api_update_did_routes").empty());

  sip.fail.clear();
  json enable = {{"action", "enable-did-routing"}, {"token", token}, {"did-routing", true}};
  EXPECT_EQ(ask(enable, "198.51.100.1:5"), json({{"status", "success"}}));
  // Two applications are expected: the failed one from the route update and the one from the
  // enable request, which carries enabled "1".
  ASSERT_EQ(sip.applied.size(), 2u);
  EXPECT_EQ(sip.applied[1].enabled, "1");
  std::vector<json> toggles = audit("api_enable_did_routing");
  ASSERT_EQ(toggles.size(), 1u);
  // The audit record takes the peer address passed to ask and the name of the user who logged in.
  EXPECT_EQ(toggles[0]["host"], "198.51.100.1:5");
  EXPECT_EQ(toggles[0]["user"], "admin");
}

// Before Start the task is "idle". After Wait, which is bounded at 30 seconds, it is "failed".
// last_body pins the exact bytes, with status before message and the break kept.
TEST_F(ApiTest, StatusAnswersWithTheTasksStateAndItsErrorText) {
  std::shared_ptr<Task> task = tasks.Create("t", "", [](Task&) { throw NewError("broke<br/>down"); });
  json status = {{"action", "status"}, {"token", token}, {"task_id", task->ID()}};
  EXPECT_EQ(ask(status), json({{"status", "idle"}}));
  task->Start();
  ASSERT_TRUE(tasks.Wait(task->ID(), std::chrono::seconds(30)));
  // The message is sent as it is: only error replies lose their "<br/>".
  EXPECT_EQ(ask(status), json({{"status", "failed"}, {"message", "broke<br/>down"}}));
  EXPECT_EQ(last_body, R"({"status":"failed","message":"broke<br/>down"})");
}

// The listing is compared through ordered_json dumps, so each listed tenant must match its single
// read in values and in member order.
TEST_F(ApiTest, TheTenantListingGivesEveryTenantTheRecordOfItsOwnRead) {
  std::string first = add_tenant("t1", "", "10.199.0.10");
  std::string second = add_tenant("t2");
  add_tenant("t3");
  SetTenantDetails(first, "Co", "Ann", "", "", "", "");
  WhitelistServices services = GetWhitelistServices();
  services.push_back(WhitelistService{"", "Admin", 8443});
  // Only the first stored service and the added one are enabled, so the reply lists exactly two
  // names, "AMI" and "Admin".
  std::vector<bool> flags(services.size(), false);
  flags[0] = flags.back() = true;
  WhitelistEntry office;
  office.address = "198.51.100.7";
  office.description = "office";
  office.enabled = flags;
  SetTenantWhitelist(first, services, {office});
  // The first tenant's patterns keep the order in which they were given, 0049* then 0044*, and the
  // second tenant's route is not included.
  SetDIDRoutes({{first, "0049*"}, {second, "0033*"}, {first, "0044*"}});

  ask(json{{"action", "tenants"}, {"token", token}});
  nlohmann::ordered_json listing = nlohmann::ordered_json::parse(last_body);
  ASSERT_EQ(listing["tenants"].size(), 3u);
  for (const nlohmann::ordered_json& listed : listing["tenants"]) {
    ask(json{{"action", "tenant"}, {"token", token}, {"id", listed["id"]}});
    EXPECT_EQ(listed.dump(), nlohmann::ordered_json::parse(last_body)["tenant"].dump());
  }
  ask(json{{"action", "tenant"}, {"token", token}, {"id", first}});
  nlohmann::ordered_json record = nlohmann::ordered_json::parse(last_body)["tenant"];
  std::vector<std::string> members;
  for (const auto& [key, value] : record.items()) members.push_back(key);
  EXPECT_EQ(members,
            (std::vector<std::string>{"id", "owner", "resource_plan", "name", "system_name", "diskspace", "memory",
                                      "cpu", "status", "contact", "services", "whitelist", "apps", "did_patterns"}));
  EXPECT_EQ(record["contact"].dump(), R"({"name":"Ann","company":"Co","phone":"","address":"","email":"","notes":""})");
  EXPECT_EQ(record["whitelist"].dump(),
            R"([{"address":"198.51.100.7","description":"office","services":["AMI","Admin"]}])");
  EXPECT_EQ(record["did_patterns"].dump(), R"(["0049*","0044*"])");
}

}  // namespace
}  // namespace vo::testing
