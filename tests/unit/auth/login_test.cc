// The password login over the configured methods, the API key login and the
// records each writes.
#include <string>

#include <gtest/gtest.h>

#include "auth/login.h"
#include "auth/permissions.h"
#include "auth_fixture.h"
#include "server/sessions.h"
#include "store/api_keys.h"
#include "store/events.h"
#include "store/settings.h"
#include "store/users.h"

namespace vo {
namespace {

using testing::AuthTest;

class LoginTest : public AuthTest {
 protected:
  void methods(const std::string& first, const std::string& second, const std::string& third) {
    SetSetting("auth_first_method", first);
    SetSetting("auth_second_method", second);
    SetSetting("auth_third_method", third);
  }
};

TEST_F(LoginTest, TheLocalMethodGivesASessionAndItsRecords) {
  auto s = LoginUser("admin", admin_password, "10.1.1.1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->user_id, UserWithUsername("admin")->id);
  EXPECT_EQ(s->created, now);
  EXPECT_EQ(s->accessed, now);
  EXPECT_EQ(s->role, 0);
  EXPECT_EQ(s->username, "");
  EXPECT_TRUE(GetSession(s->id));
  auto events = ListAllEvents(10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "client-authenticated");
  EXPECT_EQ(events[0].username, "admin");
  EXPECT_EQ(events[0].remote_address, "10.1.1.1");
  EXPECT_EQ(
      records_without_time(),
      std::vector<std::string>{
          R"({"level":"INFO","msg":"","category":"SECURITY","event":"login","method":"local","user":"admin","host":"10.1.1.1"})"});
}

TEST_F(LoginTest, AWrongPasswordWritesTheErrorRecordAndNoSecret) {
  log::debug = true;
  EXPECT_FALSE(LoginUser("admin", "wrong-password", "10.1.1.1"));
  EXPECT_FALSE(LoginUser("admin", " " + admin_password, "10.1.1.1"));  // compared exactly as sent
  EXPECT_FALSE(LoginUser("nobody", admin_password, "10.1.1.1"));       // unknown: nothing written
  std::string error =
      R"({"level":"ERROR","msg":"","category":"SECURITY","event":"login","method":"local","user":"admin","host":"10.1.1.1"})";
  EXPECT_EQ(records_without_time(), (std::vector<std::string>{error, error}));
  EXPECT_TRUE(ListAllEvents(10).empty());
  for (const std::string& text : {records.text(), debug.text()}) {
    for (const std::string& secret : {std::string("wrong-password"), Util::PasswordHash("wrong-password"),
                                      admin_password, Util::PasswordHash(admin_password)})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST_F(LoginTest, MethodsAreTriedInOrder) {
  struct Case {
    std::string first, second, third;
    bool accepted;
    std::vector<std::string> methods_logged;  // of the failed attempts
  };
  for (const Case& c :
       {Case{"local", "", "", true, {}}, Case{"", "", "local", true, {}}, Case{"oidc", "oidc", "oidc", false, {}},
        Case{"", "", "", false, {}}, Case{"ldap", "Local", "local", true, {}},
        Case{"radius", "local", "", true, {"radius"}}, Case{"radius", "", "", false, {"radius"}}}) {
    methods(c.first, c.second, c.third);
    size_t before = records.records().size();
    EXPECT_EQ(LoginUser("admin", admin_password, "h").has_value(), c.accepted) << c.first << c.second << c.third;
    auto all = records.records();
    std::vector<std::string> failed;
    for (size_t i = before; i < all.size(); ++i) {
      if (all[i]["level"] == "ERROR") failed.push_back(all[i]["method"]);
    }
    EXPECT_EQ(failed, c.methods_logged) << c.first << c.second << c.third;
  }
  // A method listed twice is tried twice.
  methods("local", "local", "");
  size_t before = records.records().size();
  EXPECT_FALSE(LoginUser("admin", "bad", "h"));
  EXPECT_EQ(records.records().size(), before + 2);
}

TEST_F(LoginTest, TheApiKeyLogin) {
  AddApiKey("billing", "k3y-text", 2);
  auto s = LoginUserByKey("k3y-text", "10.2.2.2");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->user_id, "");
  EXPECT_EQ(s->role, 2);
  EXPECT_EQ(s->username, "api_billing");
  EXPECT_EQ(s->displayname, "api_billing");
  EXPECT_EQ(s->created, now);
  EXPECT_FALSE(LoginUserByKey("other", "10.2.2.2"));
  EXPECT_EQ(
      records_without_time(),
      (std::vector<std::string>{
          R"({"level":"INFO","msg":"","category":"SECURITY","event":"login","method":"api_key","app":"billing","host":"10.2.2.2"})",
          R"({"level":"ERROR","msg":"","category":"SECURITY","event":"login","method":"api_key","host":"10.2.2.2"})"}));
  EXPECT_TRUE(ListAllEvents(10).empty());
  EXPECT_EQ(records.text().find("k3y-text"), std::string::npos);
}

TEST_F(LoginTest, ATenantsOwnKeyBindsItsSessionToThatTenantWhateverTheKeysRole) {
  std::string tenant = add_tenant("acme");
  add_tenant("other");
  AddTenantApiKey(tenant, "QZ-1", "tenant-key", kRoleSystemOwner);
  AddApiKey("ops", "ops-key", kRoleSystemOwner);
  auto bound = LoginUserByKey("tenant-key", "10.199.0.20");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->tenant_id, tenant);
  EXPECT_EQ(bound->role, kRoleTenantKey);
  EXPECT_EQ(bound->username, "api_QZ-1");
  EXPECT_EQ(TransientUser(*bound).tenant_id, tenant);
  // A key no tenant names keeps its role and binds nothing, as before.
  auto free = LoginUserByKey("ops-key", "10.199.0.20");
  ASSERT_TRUE(free);
  EXPECT_EQ(free->tenant_id, "");
  EXPECT_EQ(free->role, kRoleSystemOwner);
  for (const ApiKey& k : ListApiKeys()) EXPECT_EQ(k.role, kRoleSystemOwner) << k.name;
}

}  // namespace
}  // namespace vo
