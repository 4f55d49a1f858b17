// The claim rules that make the login's identity, the group to role rule with
// distinguished names, and the access-token test of "kcloak_authz".
#include "auth/oidc_claims.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"

namespace vo {
namespace {

using nlohmann::json;

// Surrounding spaces are trimmed and then exactly one leading slash is removed. A cn value is
// taken from a distinguished name whose relative names are split by comma or semicolon, in any
// position, with escapes decoded. Text with no cn, or one the rule cannot read ("+", a leading
// digit, an empty value), is returned unchanged.
TEST(ProcessGroupString, TrimsOneSlashAndTakesTheCnOfADistinguishedName) {
  struct Case {
    std::string group, name;
  };
  const std::vector<Case> cases = {
      {"Reseller", "Reseller"},
      {"  /System Owner ", "System Owner"},
      {"//Reseller", "/Reseller"},
      {"/ Reseller", " Reseller"},  // nothing is trimmed after the slash
      {"CN=System Owner,OU=Groups,DC=example,DC=test", "System Owner"},
      {"cn=Reseller;ou=groups;dc=example", "Reseller"},
      {"ou=groups,cn=Reseller", "Reseller"},
      {"ou=System Owner,dc=example", "ou=System Owner,dc=example"},  // no cn: the text itself
      {"cn=Res\\65ller,dc=x", "Reseller"},
      {"cn=a+cn=Reseller,dc=x", "cn=a+cn=Reseller,dc=x"},  // "+" joins pairs: not a list the rule reads
      {"1cn=Reseller", "1cn=Reseller"},
      {"cn=", "cn="},
  };
  for (const Case& c : cases) EXPECT_EQ(ProcessGroupString(c.group), c.name) << c.group;
}

// Groups may be one string or a list. Non-string entries such as 7 are skipped, and names must
// match a role name exactly after ProcessGroupString. In list order the first match wins:
// {"Staff","cn=Reseller,…","System Owner"} gives Reseller's 2. Objects, numbers, a "roles" claim
// or no claims find nothing.
TEST(FindRole, GroupsAsTextOrListNameARoleExactly) {
  struct Case {
    json claims;
    Role role;
    bool found;
  };
  const std::vector<Case> cases = {
      {{{"groups", "Reseller"}}, 2, true},
      {{{"groups", {7, "/System Owner"}}}, 1, true},
      {{{"groups", {"Staff", "cn=Reseller,ou=groups,dc=test", "System Owner"}}}, 2, true},
      {{{"groups", {"CN=System Owner,OU=Groups,DC=test"}}}, 1, true},
      {{{"groups", {"OU=System Owner,DC=test"}}}, 0, false},
      {{{"groups", "system owner"}}, 0, false},
      {{{"groups", "SystemOwner"}}, 0, false},
      {{{"groups", {{"name", "Reseller"}}}}, 0, false},
      {{{"groups", 2}}, 0, false},
      {{{"roles", "Reseller"}}, 0, false},
      {json::object(), 0, false},
  };
  for (const Case& c : cases) {
    // A miss reports found as false together with role 0.
    auto [role, found] = FindRoleInDecodedToken(c.claims);
    EXPECT_EQ(found, c.found) << c.claims.dump();
    EXPECT_EQ(role, c.role) << c.claims.dump();
  }
}

TEST(ParseDN, SeparatesRelativeNamesByCommaOrSemicolonAndDecodesEscapes) {
  // "\\, " keeps a comma inside the value, "+" yields a separate entry, and hex pairs become raw
  // bytes. With true each entry keeps its "TYPE=" prefix; with false only values are returned.
  auto [typed, error] = ParseDN("CN=Doe\\, John+UID=jd;OU=R\\C3\\A9seau,DC=test", true);
  ASSERT_FALSE(error) << ToText(error);
  EXPECT_EQ(typed, (std::vector<std::string>{"CN=Doe, John", "UID=jd", "OU=R\xC3\xA9seau", "DC=test"}));
  auto [values, e2] = ParseDN("cn=a,dc=b", false);
  EXPECT_FALSE(e2);
  EXPECT_EQ(values, (std::vector<std::string>{"a", "b"}));
  // A missing "=", an empty type, an empty relative name and an embedded NUL each give an error.
  // The explicit length 6 keeps the NUL inside the string.
  for (const std::string& bad : std::vector<std::string>{"cn", "=x", "cn=a,,dc=b", std::string("cn=a\0b", 6)}) {
    EXPECT_TRUE(ParseDN(bad, true).second) << bad;
  }
}

// Values come back in their order in the name, and the type matches regardless of case.
TEST(GetValueFromDN, ComparesTheTypeWithoutCaseAndLogsANameItCannotParse) {
  EXPECT_EQ(GetValueFromDN("CN=a,ou=x,cn=b", "Cn"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(GetValueFromDN("ou=x", "cn").empty());
  testing::Capture records(true);
  // A name that fails to parse yields no values and exactly one ERROR SECURITY login record for
  // method oidc carrying an error string.
  EXPECT_TRUE(GetValueFromDN("cn=a,,b", "cn").empty());
  ASSERT_EQ(records.records().size(), 1u);
  json r = records.records()[0];
  EXPECT_EQ(r["level"], "ERROR");
  EXPECT_EQ(r["msg"], "Error parsing DN");
  EXPECT_EQ(r["category"], "SECURITY");
  EXPECT_EQ(r["event"], "login");
  EXPECT_EQ(r["method"], "oidc");
  EXPECT_TRUE(r["error"].is_string());
}

// Two passes: hex pairs are decoded first, then a backslash escapes whatever character follows it.
// A trailing backslash and a backslash before a newline stay as they are, and a single hex digit
// only loses its backslash.
TEST(UnescapeDNValue, HexPairsFirstThenAnyEscapedCharacter) {
  struct Case {
    std::string text, plain;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"}, {"R\\C3\\A9seau", "R\xC3\xA9seau"}, {"a\\,b\\+c", "a,b+c"},
      {"\\\\41", "A"},   // the hex pass gives "\A", the escape pass then "A"
      {"\\5c41", "41"},  // "\5c" becomes a backslash, which then escapes "4"
      {"end\\", "end\\"}, {"new\\\nline", "new\\\nline"},     {"\\4", "4"},
  };
  for (const Case& c : cases) EXPECT_EQ(UnescapeDNValue(c.text), c.plain) << c.text;
}

// The identity from the two tokens and the userinfo reply (null: not read).
struct IdentityCase {
  std::string name;
  json id_token, access_token, userinfo;
  std::string username, displayname, email;
  Role role;  // 0: none found
  // True when the identity is still incomplete after both tokens, so userinfo must be read.
  bool needs_userinfo;
};

// The ID token wins, so the access token's "other" is ignored. An empty preferred_username counts
// as absent and falls to the access token rather than to name. Without a username a token's sub
// gives "sub_" plus sub, with email "N/A". Userinfo's sub is not used, but its empty strings are
// kept.
TEST(ClaimRules, EachValueComesFromTheFirstSourceThatHasIt) {
  const json reseller{
      {"preferred_username", "alice"}, {"name", "Alice A"}, {"email", "a@x.test"}, {"groups", {"Reseller"}}};
  const std::vector<IdentityCase> cases = {
      {"all in the ID token", reseller, nullptr, nullptr, "alice", "Alice A", "a@x.test", 2, false},
      {"role from the access token",
       {{"preferred_username", "alice"}, {"name", "Alice A"}, {"email", "a@x.test"}},
       {{"groups", "/System Owner"}, {"preferred_username", "other"}},
       nullptr,
       "alice",
       "Alice A",
       "a@x.test",
       1,
       false},
      {"name as user name",
       {{"name", "Alice A"}, {"email", "a@x.test"}, {"groups", "Reseller"}},
       nullptr,
       nullptr,
       "Alice A",
       "Alice A",
       "a@x.test",
       2,
       false},
      {"empty preferred name does not fall back to name",
       {{"preferred_username", ""}, {"name", "Alice A"}, {"email", "a@x.test"}, {"groups", "Reseller"}},
       {{"preferred_username", "alice2"}},
       nullptr,
       "alice2",
       "Alice A",
       "a@x.test",
       2,
       false},
      {"sub fallback from the tokens",
       {{"sub", "xyz"}, {"groups", "Reseller"}},
       json::object(),
       json::object(),
       "sub_xyz",
       "sub_xyz",
       "N/A",
       2,
       true},
      {"no sub anywhere", {{"groups", "Reseller"}}, nullptr, {{"sub", "own"}}, "sub_", "sub_", "N/A", 2, true},
      {"userinfo completes",
       {{"sub", "xyz"}},
       nullptr,
       {{"preferred_username", "bob"}, {"name", "Bob B"}, {"email", "b@x.test"}, {"groups", "Reseller"}},
       "bob",
       "Bob B",
       "b@x.test",
       2,
       true},
      {"userinfo empty strings are kept",
       {{"groups", "Reseller"}},
       nullptr,
       {{"preferred_username", ""}, {"name", ""}, {"email", ""}},
       "",
       "",
       "",
       2,
       true},
      {"no role anywhere",
       {{"preferred_username", "carol"}},
       {{"groups", "Staff"}},
       {{"groups", {"Other"}}},
       "carol",
       "carol",
       "N/A",
       0,
       true},
  };
  // The loop follows the login's own order: the access token is read only if the ID token leaves
  // the identity incomplete, and userinfo only if both do.
  for (const IdentityCase& c : cases) {
    OidcIdentity identity;
    identity.ReadToken(c.id_token);
    if (!identity.Complete() && !c.access_token.is_null()) identity.ReadToken(c.access_token);
    EXPECT_EQ(!identity.Complete(), c.needs_userinfo) << c.name;
    // A null userinfo is passed as an empty object, so ReadUserInfo still runs and the sub
    // fallback and "N/A" apply.
    if (!identity.Complete()) identity.ReadUserInfo(c.userinfo.is_null() ? json::object() : c.userinfo);
    OidcUserInfo info = identity.info();
    EXPECT_EQ(info.username, c.username) << c.name;
    EXPECT_EQ(info.display_name, c.displayname) << c.name;
    EXPECT_EQ(info.email, c.email) << c.name;
    // role() is empty when no group matched, read here as 0.
    EXPECT_EQ(identity.role().value_or(0), c.role) << c.name;
  }
}

// Access is granted when realm_access.roles is a list holding exactly "super-admin", or when
// resource_access for the client holds a roles list containing the client's name. Non-strings are
// skipped, case must match, and roles given as a string or a bare list refuse.
TEST(AuthorizeAccessToken, TheRealmSuperAdminOrAClientRoleNamedLikeTheClient) {
  struct Case {
    json claims;
    bool authorized;
  };
  const std::vector<Case> cases = {
      {{{"realm_access", {{"roles", {"user", "super-admin"}}}}}, true},
      {{{"resource_access", {{"panel", {{"roles", {1, "panel"}}}}}}}, true},
      {{{"resource_access", {{"panel", {{"roles", {"admin"}}}}}}}, false},
      {{{"resource_access", {{"other", {{"roles", {"panel"}}}}}}}, false},
      {{{"realm_access", {{"roles", "super-admin"}}}}, false},
      {{{"realm_access", {{"roles", {"Super-Admin"}}}}}, false},
      {{{"realm_access", {"super-admin"}}}, false},
      {json::object(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(AuthorizeAccessToken(c.claims, "panel"), c.authorized) << c.claims.dump();
}

}  // namespace
}  // namespace vo
