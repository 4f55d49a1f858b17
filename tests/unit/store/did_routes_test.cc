/*
 * Tests of DID route patterns: the character and length rule of validate_did_pattern, the
 * full-list check, per-tenant checks and replacement, and the order in which routes are stored and
 * listed. The DIDRoutes fixture adds tenants a and b on top of SeededStore. Each test stores a
 * table with SetDIDRoutes, then checks which lists are accepted and the exact text of the first
 * refusal. raised gives the error text, or "" when nothing was raised.
 */
#include "store/did_routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/seeded_store.h"

namespace vo {
namespace {

using testing::raised;
using testing::SeededStore;

TEST(DIDPattern, EveryPrintableCharacterAgainstTheRule) {
  // The accepted characters, spelled out: '*' (0x2A) to '_' (0x5F), and a to z.
  const std::string accepted = "*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_abcdefghijklmnopqrstuvwxyz";
  struct Case {
    std::string pattern;
    bool valid;
  };
  std::vector<Case> cases;
  // Every printable ASCII character from space to tilde is tried alone and inside "49…30", and
  // both must get the same verdict.
  for (int c = 0x20; c <= 0x7E; ++c) {
    std::string ch(1, static_cast<char>(c));
    bool ok = accepted.find(ch) != std::string::npos;
    cases.push_back({ch, ok});
    cases.push_back({"49" + ch + "30", ok});
  }
  // Extra edges: empty, control characters, multibyte UTF-8, an inner space, and the length limit,
  // where 64 characters pass and 65 fail.
  cases.insert(cases.end(), {
                                {"", false},
                                {"\x7f", false},
                                {"\t", false},
                                {"49\n", false},
                                {"\xc3\xa9", false},          // é
                                {"4930\xe2\x82\xac", false},  // trailing euro sign
                                {"+4930*", true},
                                {"_sip.example^[0-9]", true},
                                {"4930 123", false},
                                {"#1", false},
                                {std::string(64, '9'), true},
                                {std::string(65, '9'), false},
                            });
  int passed = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(validate_did_pattern(c.pattern), c.valid) << "pattern \"" << c.pattern << "\"";
    passed += c.valid;
  }
  EXPECT_EQ(accepted.size(), 80u);  // 54 from '*' to '_', 26 lowercase letters
  // Each of the 80 accepted characters passes twice (160), plus "+4930*", "_sip.example^[0-9]" and
  // the 64 nines: 163.
  EXPECT_EQ(passed, 2 * 80 + 3);
}

class DIDRoutes : public SeededStore {
 protected:
  void SetUp() override {
    SeededStore::SetUp();
    a = add_tenant("a");
    b = add_tenant("b");
  }
  std::string a, b;
};

TEST_F(DIDRoutes, FullListCheckRaisesTheFirstFailingRoute) {
  // A stored table is written first, and the end of the test shows the checks left only "100" in
  // it.
  SetDIDRoutes({{a, "100"}});
  std::string long_pattern(65, '1');
  struct Case {
    std::vector<DIDRoute> routes;
    std::string error;
  };
  // The first failing route in list order is reported. In the "1 00" case the later repeat of
  // "100" is never reached. "ab" and "AB" are not duplicates.
  std::vector<Case> cases = {
      {{{a, "100"}, {b, "200"}, {a, "3*"}}, ""},
      {{}, ""},
      {{{a, "100"}, {"nobody", "bad pattern"}},
       "DID Route pattern bad pattern is associated with not existing tenant (UUID=nobody)"},
      {{{a, "100"}, {b, "1 00"}, {a, "100"}}, "DID Route pattern is invalid 1 00"},
      {{{a, long_pattern}}, "DID Route pattern is invalid " + long_pattern},
      {{{a, "100"}, {b, "200"}, {b, "100"}}, "Duplicate DID Route pattern 100"},
      {{{a, "ab"}, {b, "AB"}}, ""},  // exact, case-sensitive compare
      {{{a, "%d%s"}}, "DID Route pattern is invalid %d%s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(raised([&] { ValidateDIDRoutes(c.routes); }), c.error);
  }
  auto stored = ListDIDRoutes();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].pattern, "100");
}

TEST_F(DIDRoutes, ReplacementsKeepTheGivenOrder) {
  // The given order interleaves the tenants. The full listing keeps it, and b's own listing
  // filters it to 9, 5.
  SetDIDRoutes({{b, "9"}, {a, "1"}, {b, "5"}, {a, "3"}});
  std::vector<std::string> all;
  for (const DIDRoute& r : ListDIDRoutes()) all.push_back((r.container_id == a ? "a:" : "b:") + r.pattern);
  EXPECT_EQ(all, (std::vector<std::string>{"b:9", "a:1", "b:5", "a:3"}));
  EXPECT_EQ(ListTenantDIDRoutes(b), (std::vector<std::string>{"9", "5"}));

  // Replacing a's patterns leaves b's alone, and an empty list removes all of a's.
  SetTenantDIDRoutes(a, {"7", "2"});
  EXPECT_EQ(ListTenantDIDRoutes(a), (std::vector<std::string>{"7", "2"}));
  EXPECT_EQ(ListTenantDIDRoutes(b), (std::vector<std::string>{"9", "5"}));
  SetTenantDIDRoutes(a, {});
  EXPECT_TRUE(ListTenantDIDRoutes(a).empty());
  SetDIDRoutes({});
  EXPECT_TRUE(ListDIDRoutes().empty());
}

TEST_F(DIDRoutes, TenantCheckAllowsItsOwnPatternsAndRefusesOthers) {
  SetDIDRoutes({{a, "100"}, {a, "101"}, {b, "200"}});
  struct Case {
    std::string tenant;
    std::vector<std::string> patterns;
    std::string error;
  };
  // A tenant's own stored patterns are no duplicates for it, so a may resave "100". b's "200", a
  // repeat within the list, and other tenants' patterns are refused. A tenant with no routes is
  // checked the same way.
  std::vector<Case> cases = {
      {a, {"100", "101"}, ""},
      {a, {"101", "102"}, ""},
      {a, {"100", "200"}, "Duplicate DID Route pattern 200"},
      {a, {"300", "300"}, "Duplicate DID Route pattern 300"},
      {a, {"300", "3 00", "200"}, "DID Route pattern is invalid 3 00"},
      {a, {std::string(65, '5')}, "DID Route pattern is invalid " + std::string(65, '5')},
      {b, {"200", "100"}, "Duplicate DID Route pattern 100"},
      {"new-tenant", {"100"}, "Duplicate DID Route pattern 100"},
      {"new-tenant", {}, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(raised([&] { ValidateTenantDIDRoutes(c.tenant, c.patterns, DIDOverlap::Refused); }), c.error)
        << ToText(c.patterns);
}

TEST_F(DIDRoutes, TenantCheckRefusesAPatternOverlappingAnotherTenantsAndNamesNeitherThemNorTheirPattern) {
  SetDIDRoutes({{a, "5551234"}, {a, "0049*"}, {b, "777*"}});
  const std::string overlaps = " overlaps a pattern of another tenant";
  struct Case {
    std::string tenant;
    std::vector<std::string> patterns;
    std::string error;
  };
  // The refusal names only the new pattern, never the other tenant or its pattern. "00491234" is
  // refused because "0049*" of a matches it.
  std::vector<Case> cases = {
      {b, {"777*", "*"}, "DID Route pattern *" + overlaps},
      {b, {"5*"}, "DID Route pattern 5*" + overlaps},
      {b, {"?551234"}, "DID Route pattern ?551234" + overlaps},
      {b, {"[5]551234"}, "DID Route pattern [5]551234" + overlaps},
      {b, {"555123[0-9]"}, "DID Route pattern 555123[0-9]" + overlaps},
      {b, {"00491234"}, "DID Route pattern 00491234" + overlaps},  // inside a's block
      {b, {"004*"}, "DID Route pattern 004*" + overlaps},
      {a, {"5551234", "7771"}, "DID Route pattern 7771" + overlaps},
      {b, {"5551234"}, "Duplicate DID Route pattern 5551234"},
      {b, {"1 2"}, "DID Route pattern is invalid 1 2"},
      // No number matches both: allowed.
      {b, {"777*", "[^5]551234", "555123", "55512345", "0033*", "6*"}, ""},
      // A tenant's own patterns may overlap each other.
      {a, {"5551234", "0049*", "00491*", "0*"}, ""},
      {"new-tenant", {"*"}, "DID Route pattern *" + overlaps},
  };
  for (const Case& c : cases)
    EXPECT_EQ(raised([&] { ValidateTenantDIDRoutes(c.tenant, c.patterns, DIDOverlap::Refused); }), c.error)
        << ToText(c.patterns);
  // A caller who may write the whole table may overlap; the other refusals stay.
  for (const Case& c : cases) {
    // With Allowed, only overlap refusals go away. Duplicates and invalid patterns fail as before;
    // for example, b's "5551234" stays a duplicate.
    bool overlap = c.error.ends_with(overlaps);
    EXPECT_EQ(raised([&] { ValidateTenantDIDRoutes(c.tenant, c.patterns, DIDOverlap::Allowed); }),
              overlap ? "" : c.error)
        << ToText(c.patterns);
  }
  for (const Case& c : cases) {
    // After a refused replacement the table must equal this snapshot, so nothing was half written.
    std::vector<DIDRoute> before = ListDIDRoutes();
    EXPECT_EQ(raised([&] { ReplaceTenantDIDRoutes(c.tenant, c.patterns, DIDOverlap::Refused); }), c.error)
        << ToText(c.patterns);
    if (!c.error.empty()) {
      EXPECT_EQ(ListDIDRoutes(), before);
    }
    // Accepted replacements change the table, so it is restored before the next case.
    SetDIDRoutes({{a, "5551234"}, {a, "0049*"}, {b, "777*"}});
  }
}

// The full-list check allows overlap across tenants. A tenant's later save is checked only for
// patterns it does not already hold.
TEST_F(DIDRoutes, PatternsATenantHoldsStayAllowedBesideOverlapsTheFullListWrote) {
  // A full list may give overlapping patterns to two tenants ...
  std::vector<DIDRoute> table = {{a, "*"}, {b, "5551234"}, {b, "555*"}};
  EXPECT_EQ(raised([&] { ValidateDIDRoutes(table); }), "");
  SetDIDRoutes(table);
  // ... and each may save its list again, but add no new overlapping pattern.
  EXPECT_EQ(raised([&] { ReplaceTenantDIDRoutes(b, {"555*", "5551234"}, DIDOverlap::Refused); }), "");
  EXPECT_EQ(raised([&] { ReplaceTenantDIDRoutes(a, {"*"}, DIDOverlap::Refused); }), "");
  EXPECT_EQ(raised([&] {
              ReplaceTenantDIDRoutes(b, {"555*", "5551234", "6"}, DIDOverlap::Refused);
            }),
            "DID Route pattern 6 overlaps a pattern of another tenant");
  EXPECT_EQ(raised([&] {
              ReplaceTenantDIDRoutes(a, {"*", "5*"}, DIDOverlap::Refused);
            }),
            "DID Route pattern 5* overlaps a pattern of another tenant");
  // Both refused saves above left the lists as the full table set them.
  EXPECT_EQ(ListTenantDIDRoutes(a), (std::vector<std::string>{"*"}));
  EXPECT_EQ(ListTenantDIDRoutes(b), (std::vector<std::string>{"555*", "5551234"}));
}

}  // namespace
}  // namespace vo
