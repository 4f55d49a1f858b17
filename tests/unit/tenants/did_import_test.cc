// The DID route import: the rows both forms give, the log line of every row,
// and the rule that the table is replaced and the dial plan applied only when
// no row is in error.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/format.h"
#include "core/json_depth.h"
#include "fake_kamailio.h"
#include "kit/seeded_store.h"
#include "kit/swap.h"
#include "store/did_routes.h"
#include "store/settings.h"
#include "tenants/did_import.h"

namespace vo {
namespace {

using Log = std::vector<std::string>;

// Each test starts from a seeded store with two tenants and a one-route table, and with the proxy
// adapter replaced by a fake that records every dial plan rebuild.
class DIDImportTest : public testing::SeededStore {
 protected:
  void SetUp() override {
    SeededStore::SetUp();
    // Stored routes hold the values add_tenant returns, not the names, so every expected route is
    // built from alpha and beta.
    alpha = add_tenant("alpha");
    beta = add_tenant("beta");
    // A table the import replaces.
    old_routes = {{beta, "999"}};
    SetDIDRoutes(old_routes);
  }

  // The import left the table and the dial plan alone.
  void expect_nothing_stored() {
    EXPECT_EQ(ListDIDRoutes(), old_routes);
    EXPECT_TRUE(sip.applied.empty());
  }

  testing::FakeKamailio sip;
  // Declared after sip, so sip already exists when kamailio is pointed at it and is destroyed only
  // after the swap.
  testing::ScopedSwap<Kamailio*> swap{kamailio, &sip};
  std::string alpha, beta;
  std::vector<DIDRoute> old_routes;
};

TEST_F(DIDImportTest, StoresTheAcceptedRoutesInRowOrderAndAppliesThemOnce) {
  DIDImportResult r = parse_csv_did_routes(
      "  Tenant Name , PATTERN ,Notes\n"
      "beta, +4930* ,x\n"
      "\n"
      "gamma,1,x\n"
      " alpha ,0049[1-3]?,x\n"
      ",5,x\n"
      "Alpha,7,x");
  EXPECT_EQ(r.log, (Log{"I: line 1: added pattern +4930* for beta", "I: line 2: no container gamma found. Skipping",
                        "I: line 3: added pattern 0049[1-3]? for alpha", "I: line 4: no container name. Skipping",
                        "I: line 5: no container Alpha found. Skipping"}));
  EXPECT_EQ(r.errors, 0);
  std::vector<DIDRoute> expected = {{beta, "+4930*"}, {alpha, "0049[1-3]?"}};
  EXPECT_EQ(ListDIDRoutes(), expected);
  ASSERT_EQ(sip.applied.size(), 1u);
  EXPECT_EQ(sip.applied[0].routes, expected);  // applied after the replacement committed
}

TEST_F(DIDImportTest, AnyErrorLineStoresNothingAndEveryRowIsStillLogged) {
  DIDImportResult r = parse_csv_did_routes(
      "Tenant name,Pattern\n"
      "gamma,bad pattern\n"  // an unknown tenant's pattern is neither checked nor remembered
      "alpha,bad pattern\n"
      "alpha,+1\n"
      "beta,+1\n"
      "beta,bad pattern\n"
      "alpha,#1\n"
      "alpha," +
      std::string(65, '1') +
      "\n"
      "beta,2");
  EXPECT_EQ(r.log,
            (Log{"I: line 1: no container gamma found. Skipping", "E: line 2: DID Route pattern bad pattern is invalid",
                 "I: line 3: added pattern +1 for alpha", "E: line 4: Duplicate DID Route pattern +1 - beta",
                 "E: line 5: DID Route pattern bad pattern is invalid", "E: line 6: DID Route pattern #1 is invalid",
                 "E: line 7: DID Route pattern " + std::string(65, '1') + " is invalid",
                 "I: line 8: added pattern 2 for beta"}));
  EXPECT_EQ(r.errors, 5);
  expect_nothing_stored();
}

TEST_F(DIDImportTest, RefusedInputsGiveOneLine) {
  struct Case {
    bool csv;
    std::string content;
    std::string line;
  };
  for (const Case& c : {
           Case{true, "", "E: line 0: missing headers"},
           Case{true, "Tenant name", "E: line 0: missing headers"},
           Case{true, "tenant,pattern\nalpha,1", "E: line 0: missing headers"},
           Case{true, "Tenant name,Pattern\nalpha,1\nbeta,2,3", "E: record on line 3: wrong number of fields"},
           Case{true, "Tenant name,Pattern\nal\"pha,1",
                "E: parse error on line 2, column 3: bare \" in non-quoted field"},
           Case{false, "", "E: line 0: missing headers"},
           Case{false, "not json", "E: line 0: missing headers"},
           Case{false, "{\"Tenant name\": \"Pattern\"}", "E: line 0: missing headers"},
           Case{false, "[\"Tenant name\", \"Pattern\"]", "E: line 0: missing headers"},
           Case{false, "[[\"Tenant name\"]]", "E: line 0: missing headers"},
           Case{false, "[[\"Tenant name\", null]]", "E: line 0: missing headers"},
           // Nested past the limit of JSON read from outside: not JSON.
           Case{false,
                "[[\"Tenant name\",\"Pattern\"],[\"alpha\",\"5\"," + std::string(kMaxJsonDepth, '[') +
                    std::string(kMaxJsonDepth, ']') + "]]",
                "E: line 0: missing headers"},
       }) {
    DIDImportResult r = c.csv ? parse_csv_did_routes(c.content) : parse_json_did_routes(c.content);
    EXPECT_EQ(r.log, Log{c.line}) << c.content;
    EXPECT_EQ(r.errors, 1) << c.content;
  }
  // No case, whether CSV or JSON, replaced the table or applied a plan.
  expect_nothing_stored();
}

TEST_F(DIDImportTest, AHeaderWithoutRoutesEmptiesTheTable) {
  for (const std::string& content :
       {std::string("Tenant name,Pattern"), std::string("[[\"Tenant name\",\"Pattern\"]]")}) {
    // The table is reset each pass, so the second pass also has to empty a filled table.
    SetDIDRoutes(old_routes);
    DIDImportResult r = content[0] == '[' ? parse_json_did_routes(content) : parse_csv_did_routes(content);
    EXPECT_TRUE(r.log.empty());
    EXPECT_EQ(r.errors, 0);
    EXPECT_TRUE(ListDIDRoutes().empty());
  }
  // An empty import still applies the dial plan, once for each form.
  EXPECT_EQ(sip.applied.size(), 2u);
}

// The header cells are trimmed and matched without regard to case, and a third header cell is
// allowed. A one-cell row and a row that is not an array both give missing columns. The number 5
// reads as an empty pattern, hence the doubled space in the message. A null tenant is treated as
// no name. Row 5 keeps only its first two cells, trimmed.
TEST_F(DIDImportTest, JsonRowsOfOtherTypesReadAsEmpty) {
  DIDImportResult r = parse_json_did_routes(
      R"([[" tenant name ", "Pattern", 3], ["alpha"], ["alpha", 5], "beta", [null, "1"], ["beta", " 12 ", {}]])");
  EXPECT_EQ(r.log,
            (Log{"E: line 1: missing columns", "E: line 2: DID Route pattern  is invalid", "E: line 3: missing columns",
                 "I: line 4: no container name. Skipping", "I: line 5: added pattern 12 for beta"}));
  EXPECT_EQ(r.errors, 3);
  expect_nothing_stored();

  // After a refused import, a clean JSON import stores its rows in order.
  r = parse_json_did_routes(R"([["Tenant name","Pattern"],["alpha","+1*"],["beta","2"]])");
  EXPECT_EQ(r.errors, 0);
  EXPECT_EQ(ListDIDRoutes(), (std::vector<DIDRoute>{{alpha, "+1*"}, {beta, "2"}}));
}

TEST_F(DIDImportTest, ALargeImportStoresEveryRouteInRowOrderAndAFailureLateInItStoresNone) {
  // More routes than one insert statement stores, the last statement short.
  std::string csv = "Tenant name,Pattern\n";
  std::vector<DIDRoute> expected;
  // 7919 shares no factor with 100000, so the 1203 patterns are distinct. For example, k = 0 gives
  // beta,5000 and k = 1 gives alpha,12919. For k = 1202, 1202 % 3 is 2, so the row goes to alpha,
  // and 9518638 % 100000 + 5000 gives 23638.
  for (int k = 0; k < 1203; ++k) {
    const bool to_alpha = k % 3 != 0;
    csv += Format("%s,%d\n", to_alpha ? "alpha" : "beta", 5000 + (k * 7919) % 100000);
    expected.push_back({to_alpha ? alpha : beta, std::to_string(5000 + (k * 7919) % 100000)});
  }
  DIDImportResult r = parse_csv_did_routes(csv);
  ASSERT_EQ(r.errors, 0);
  ASSERT_EQ(r.log.size(), 1203u);
  EXPECT_EQ(r.log[1202], "I: line 1203: added pattern " + expected[1202].pattern + " for alpha");
  EXPECT_EQ(ListDIDRoutes(), expected);

  SetDIDRoutes(old_routes);
  sip.applied.clear();
  // The trigger aborts once 1100 rows are in, after earlier insert statements have succeeded. The
  // test therefore requires the whole replacement to roll back and the failure to be raised, not
  // logged.
  sql("create trigger refuse before insert on did_routing when (select count(*) from did_routing) >= 1100 "
      "begin select raise(abort, 'disk refused'); end");
  std::string message = testing::raised([&] { parse_csv_did_routes(csv); });
  EXPECT_NE(message.find("disk refused"), std::string::npos) << message;
  expect_nothing_stored();
}

TEST_F(DIDImportTest, AFailedReplacementKeepsTheOldTableAndRaises) {
  // Here the failure comes at the first insert. The old table stays and no plan is applied, since
  // the table write comes first.
  sql("create trigger refuse before insert on did_routing begin select raise(abort, 'disk refused'); end");
  std::string message = testing::raised([] { parse_csv_did_routes("Tenant name,Pattern\nalpha,1"); });
  EXPECT_NE(message.find("disk refused"), std::string::npos) << message;
  expect_nothing_stored();
}

// The store is written before ApplyDID runs, so a failing proxy leaves the new table in place and
// its message reaches the caller unchanged.
TEST_F(DIDImportTest, AFailedDialPlanRaisesAfterTheTableWasStored) {
  sip.fail = "kamcmd: dialplan.reload failed";
  EXPECT_EQ(testing::raised([] { parse_csv_did_routes("Tenant name,Pattern\nalpha,1"); }),
            "kamcmd: dialplan.reload failed");
  EXPECT_EQ(ListDIDRoutes(), (std::vector<DIDRoute>{{alpha, "1"}}));
}

}  // namespace
}  // namespace vo
