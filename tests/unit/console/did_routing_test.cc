// The DID routing actions through the hub's dispatcher: access and
// ownership, the route rows, both exports byte for byte, the import reply, and
// the update that changes nothing when its list is refused.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/login.h"
#include "console_fixture.h"
#include "store/api_keys.h"
#include "store/did_routes.h"
#include "store/settings.h"

namespace vo {
namespace {

using nlohmann::json;
using testing::Connection;

// rs1 owns t1, rs2 owns t2, and t3 is added without an owner argument.
class DIDRoutingTest : public testing::ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    rs1 = add_reseller("rs1");
    add_reseller("rs2");
    t1 = add_tenant("t1", rs1);
    t2 = add_tenant("t2", UserWithUsername("rs2")->id);
    t3 = add_tenant("t3");
  }

  // Lets a freshly made connection such as connect() be passed in directly.
  json send(Connection&& c, const std::string& action, json members = json::object()) {
    return send(c, action, std::move(members));
  }
  json send(Connection& c, const std::string& action, json members = json::object()) {
    // The action travels as a member of the same object as the request's other members.
    members["action"] = action;
    return c.send(members);
  }

  std::string rs1, t1, t2, t3;
};

// A reseller sees only its own tenant's routes; any other tenant, owned or not, reads as missing,
// and the uuid is trimmed before lookup.
TEST_F(DIDRoutingTest, ATenantsRoutesForItsOwnerOrAnyoneWithTheAnyPermission) {
  SetDIDRoutes({{t1, "+491*"}, {t2, "2"}, {t1, "3"}});
  json t1_rows = json::array(
      {{{"name", "t1"}, {"pattern", "+491*"}, {"uuid", t1}}, {{"name", "t1"}, {"pattern", "3"}, {"uuid", t1}}});
  Connection rs = logged_in("rs1");
  // Rows come back in stored order, each carrying the tenant's name.
  EXPECT_EQ(send(rs, "container-did-routing", {{"uuid", " " + t1 + " "}})["data"], t1_rows);
  for (const std::string& other : {t2, t3, std::string("missing")})
    EXPECT_EQ(send(rs, "container-did-routing", {{"uuid", other}}), error_reply("Tenant does not exist")) << other;
  EXPECT_EQ(send(admin, "container-did-routing", {{"uuid", t1}})["data"], t1_rows);
  EXPECT_EQ(send(admin, "container-did-routing", {{"uuid", t3}})["data"], json::array());
  EXPECT_EQ(send(admin, "container-did-routing", {{"uuid", "missing"}}), error_reply("Tenant does not exist"));
  // A connection that never logged in is rejected before the uuid is looked at.
  EXPECT_EQ(send(connect(), "container-did-routing", {{"uuid", t1}}), rejected());
  // A uuid of the wrong JSON type is answered with the decode error, even for the admin.
  EXPECT_EQ(send(admin, "container-did-routing", {{"uuid", 5}}),
            error_reply("json: cannot unmarshal number into member \"uuid\" of type string"));
}

// An API-key session has no user, so it owns no tenant, and t3, which was added without an owner
// argument, is still reported missing.
TEST_F(DIDRoutingTest, ASessionWithoutAUserOwnsNoTenantNotEvenOneWithoutOwner) {
  AddApiKey("app", "key-text", 2);
  auto s = LoginUserByKey("key-text", "h");
  ASSERT_TRUE(s);
  Connection key = connect();
  ASSERT_EQ(send(key, "authenticate", {{"session_id", s->id}})["status"], "success");
  EXPECT_EQ(send(key, "container-did-routing", {{"uuid", t3}}), error_reply("Tenant does not exist"));
}

TEST_F(DIDRoutingTest, AllRoutesWithTheNamesOfTheirTenants) {
  EXPECT_EQ(send(admin, "did-routing")["data"], json::array());
  // A route to a tenant that does not exist is still listed, with an empty name.
  SetDIDRoutes({{t2, "2"}, {"gone", "9"}, {t1, "1"}});
  EXPECT_EQ(send(admin, "did-routing")["data"], (json{{{"name", "t2"}, {"pattern", "2"}, {"uuid", t2}},
                                                      {{"name", ""}, {"pattern", "9"}, {"uuid", "gone"}},
                                                      {{"name", "t1"}, {"pattern", "1"}, {"uuid", t1}}}));
  Connection rs = logged_in("rs1");
  // Each action is rejected for a reseller before its members are decoded, so members of the wrong
  // type give a rejection, not a decode error.
  for (const char* action : {"did-routing", "update-did-routing", "import-did-routing", "export-did-routing"})
    EXPECT_EQ(send(rs, action, {{"type", 5}, {"format", 5}, {"did_routes", 5}}), rejected()) << action;
}

TEST_F(DIDRoutingTest, ExportsListTheStoredRoutesByteForByte) {
  // The type is trimmed and compared without case, so " CSV " and "Json" are accepted.
  json csv = {{"type", " CSV "}};
  EXPECT_EQ(send(admin, "export-did-routing", csv)["data"], "Tenant name,Pattern\n");
  EXPECT_EQ(send(admin, "export-did-routing", {{"type", "json"}})["data"],
            json::array({json::array({"Tenant name", "Pattern"})}));
  SetDIDRoutes({{t1, "+49,1"}, {"gone", "9"}, {t2, "2"}});
  // The CSV quotes a field holding a comma, and a route whose tenant is gone exports an empty
  // name.
  EXPECT_EQ(send(admin, "export-did-routing", csv)["data"], "Tenant name,Pattern\nt1,\"+49,1\"\n,9\nt2,2\n");
  EXPECT_EQ(send(admin, "export-did-routing", {{"type", "Json"}})["data"],
            json::array({json::array({"Tenant name", "Pattern"}), json::array({"t1", "+49,1"}), json::array({"", "9"}),
                         json::array({"t2", "2"})}));
  EXPECT_EQ(send(admin, "export-did-routing", {{"type", "xml"}}), error_reply("Export format not supported"));
  EXPECT_EQ(send(admin, "export-did-routing"), error_reply("Export format not specified"));
  // A type of only spaces counts as not given at all.
  EXPECT_EQ(send(admin, "export-did-routing", {{"type", "  "}}), error_reply("Export format not specified"));
}

TEST_F(DIDRoutingTest, WhatIsExportedImportsBackToTheSameTable) {
  SetDIDRoutes({{t1, "+49,1"}, {t3, "*"}, {t2, "2"}});
  for (const char* type : {"csv", "json"}) {
    json exported = send(admin, "export-did-routing", {{"type", type}})["data"];
    // The JSON export is an array, sent back as its text to the import.
    std::string content = exported.is_string() ? exported.get<std::string>() : exported.dump();
    // The table is emptied so that only the import can refill it.
    SetDIDRoutes({});
    json reply = send(admin, "import-did-routing", {{"format", type}, {"content", content}});
    ASSERT_EQ(reply["data"]["status"], "success") << reply.dump();
    EXPECT_EQ(send(admin, "export-did-routing", {{"type", type}})["data"], exported) << type;
  }
}

TEST_F(DIDRoutingTest, TheImportReplyCarriesTheLogAndTheStoredRoutes) {
  // A leading blank line, an indented header and a trailing blank line are accepted; data lines
  // are numbered from the first row after the header.
  json reply =
      send(admin, "import-did-routing", {{"format", " CSV "}, {"content", "\n  Tenant name,Pattern\nt1,1\nt9,2\n\n"}});
  EXPECT_EQ(reply, (json{{"message_id", 0},
                         {"status", "success"},
                         {"data",
                          {{"didroutes", {{{"name", "t1"}, {"pattern", "1"}, {"uuid", t1}}}},
                           {"log", {"I: line 1: added pattern 1 for t1", "I: line 2: no container t9 found. Skipping"}},
                           {"status", "success"}}}}));
  // One successful import rebuilds the dial plan once, even though one line was skipped.
  ASSERT_EQ(sip.applied.size(), 1u);

  // An import with an error is answered with success; its data says "failed".
  reply = send(admin, "import-did-routing",
               {{"format", "json"}, {"content", R"([["Tenant name","Pattern"],["t2","a b"]])"}});
  // The action itself succeeds; the failure is reported only in the data's status and log.
  EXPECT_EQ(reply["status"], "success");
  EXPECT_EQ(reply["data"], (json{{"didroutes", {{{"name", "t1"}, {"pattern", "1"}, {"uuid", t1}}}},
                                 {"log", {"E: line 1: DID Route pattern a b is invalid"}},
                                 {"status", "failed"}}));
  // The failed import neither changed the stored routes nor rebuilt the dial plan.
  EXPECT_EQ(sip.applied.size(), 1u);

  // With no route stored, "didroutes" is null.
  reply = send(admin, "import-did-routing", {{"format", "csv"}, {"content", "Tenant name,Pattern"}});
  // A header with no rows stores nothing, and the empty table is answered with null rather than an
  // empty array.
  EXPECT_EQ(reply["data"], (json{{"didroutes", nullptr}, {"log", json::array()}, {"status", "success"}}));

  EXPECT_EQ(send(admin, "import-did-routing", {{"content", "x"}}), error_reply("Import format not specified"));
  EXPECT_EQ(send(admin, "import-did-routing", {{"format", "xml"}}), error_reply("Import format not supported"));
  // From here the fake proxy fails every rebuild, and its message becomes the action's error
  // reply.
  sip.fail = "dialplan reload failed";
  EXPECT_EQ(send(admin, "import-did-routing", {{"format", "csv"}, {"content", "Tenant name,Pattern\nt2,5"}}),
            error_reply("dialplan reload failed"));
}

TEST_F(DIDRoutingTest, UpdateReplacesTheRoutesAndSwitchesTheDialPlan) {
  SetDIDRoutes({{t1, "1"}});
  struct Case {
    json request;
    json reply;
    std::string enabled;
    std::vector<DIDRoute> routes;
  };
  for (const Case& c : {
           // Uuids and patterns are trimmed, and the new list replaces the old one in the order
           // given.
           Case{{{"did_routes_enabled", true},
                 {"did_routes", {{{"uuid", " " + t2 + " "}, {"pattern", " +2* "}}, {{"uuid", t1}, {"pattern", "1"}}}}},
                success(),
                "1",
                {{t2, "+2*"}, {t1, "1"}}},
           // Switched off, the routes are ignored and stay.
           Case{{{"did_routes_enabled", false}, {"did_routes", {{{"uuid", "nobody"}, {"pattern", "a b"}}}}},
                success(),
                "0",
                {{t2, "+2*"}, {t1, "1"}}},
           // Refused lists change nothing, the setting included.
           Case{{{"did_routes_enabled", true}, {"did_routes", {{{"uuid", "nobody"}, {"pattern", "7"}}}}},
                error_reply("DID Route pattern 7 is associated with not existing tenant (UUID=nobody)"),
                "0",
                {{t2, "+2*"}, {t1, "1"}}},
           Case{{{"did_routes_enabled", true}, {"did_routes", {{{"uuid", t1}, {"pattern", "a b"}}}}},
                error_reply("DID Route pattern is invalid a b"),
                "0",
                {{t2, "+2*"}, {t1, "1"}}},
           Case{{{"did_routes_enabled", true},
                 {"did_routes", {{{"uuid", t1}, {"pattern", "5"}}, {{"uuid", t2}, {"pattern", "5"}}}}},
                error_reply("Duplicate DID Route pattern 5"),
                "0",
                {{t2, "+2*"}, {t1, "1"}}},
           Case{{{"did_routes_enabled", "yes"}},
                error_reply("json: cannot unmarshal string into member \"did_routes_enabled\" of type bool"),
                "0",
                {{t2, "+2*"}, {t1, "1"}}},
           Case{{{"did_routes_enabled", true}, {"did_routes", {5}}},
                error_reply("json: cannot unmarshal number into member \"did_routes\" of type object"),
                "0",
                {{t2, "+2*"}, {t1, "1"}}},
           // On with an absent list: the table is emptied.
           Case{{{"did_routes_enabled", true}}, success(), "1", {}},
       }) {
    // The rebuild count before this case, so exactly one rebuild per success and none per refusal
    // can be checked.
    size_t applied = sip.applied.size();
    json request = c.request;
    request["action"] = "update-did-routing";
    // The expected setting and routes below carry over from the cases before, since each case runs
    // on the state the last left.
    EXPECT_EQ(admin.send(request), c.reply) << c.request.dump();
    EXPECT_EQ(GetSetting("did_routes_enabled"), c.enabled) << c.request.dump();
    EXPECT_EQ(ListDIDRoutes(), c.routes) << c.request.dump();
    // A successful update hands the proxy the same setting and routes that were stored.
    if (c.reply == success()) {
      ASSERT_EQ(sip.applied.size(), applied + 1) << c.request.dump();
      EXPECT_EQ(sip.applied.back().enabled, c.enabled);
      EXPECT_EQ(sip.applied.back().routes, c.routes);
    } else {
      EXPECT_EQ(sip.applied.size(), applied) << c.request.dump();
    }
  }
  sip.fail = "dialplan reload failed";
  // t3, which was added without an owner argument, may still be routed to by the admin.
  EXPECT_EQ(admin.send({{"action", "update-did-routing"},
                        {"did_routes_enabled", true},
                        {"did_routes", {{{"uuid", t3}, {"pattern", "3"}}}}}),
            error_reply("dialplan reload failed"));
  EXPECT_EQ(ListDIDRoutes(), (std::vector<DIDRoute>{{t3, "3"}}));  // stored before the rebuild
}

}  // namespace
}  // namespace vo
