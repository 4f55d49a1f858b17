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

// Fixture over AuthTest, which supplies admin_password, the clock now, the captured records and
// debug text, db and the helpers these tests call; gtest builds a new fixture for every test.
class LoginTest : public AuthTest {
 protected:
  // Writes the three ordered login-method settings in one call. An empty string leaves that slot
  // without a method, as the cases in MethodsAreTriedInOrder rely on.
  void methods(const std::string& first, const std::string& second, const std::string& third) {
    SetSetting("auth_first_method", first);
    SetSetting("auth_second_method", second);
    SetSetting("auth_third_method", third);
  }
};

// A right local password gives a session for the admin's id whose created and accessed times equal
// the fixture clock. The session carries role 0 and an empty username. The login writes exactly
// one stored event and one INFO SECURITY record naming the user and host.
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

// Turning on debug output lets the secret search at the end cover the debug capture as well as the
// records.
TEST_F(LoginTest, AWrongPasswordWritesTheErrorRecordAndNoSecret) {
  log::debug = true;
  EXPECT_FALSE(LoginUser("admin", "wrong-password", "10.1.1.1"));
  EXPECT_FALSE(LoginUser("admin", " " + admin_password, "10.1.1.1"));  // compared exactly as sent
  EXPECT_FALSE(LoginUser("nobody", admin_password, "10.1.1.1"));       // unknown: nothing written
  // Only the two wrong passwords for the known user give an ERROR record each. None of the three
  // failures stores an event.
  std::string error =
      R"({"level":"ERROR","msg":"","category":"SECURITY","event":"login","method":"local","user":"admin","host":"10.1.1.1"})";
  EXPECT_EQ(records_without_time(), (std::vector<std::string>{error, error}));
  EXPECT_TRUE(ListAllEvents(10).empty());
  // Neither password, in plain form or as Util::PasswordHash, may appear in either capture; the
  // streamed secret shows which one was found.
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
  // Each case pairs three method settings with whether the admin's right password is accepted and
  // which methods write an ERROR record. For example, {"radius","local",""} gets one "radius"
  // record and then local accepts. "oidc", "ldap" and "Local" refuse or are passed over without
  // any ERROR record, and all-empty settings refuse.
  for (const Case& c :
       {Case{"local", "", "", true, {}}, Case{"", "", "local", true, {}}, Case{"oidc", "oidc", "oidc", false, {}},
        Case{"", "", "", false, {}}, Case{"ldap", "Local", "local", true, {}},
        Case{"radius", "local", "", true, {"radius"}}, Case{"radius", "", "", false, {"radius"}}}) {
    methods(c.first, c.second, c.third);
    // The capture keeps every record of the test, so only records past this index belong to the
    // current case.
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
  // With a wrong password both "local" slots fail, each adding its own ERROR record.
  size_t before = records.records().size();
  EXPECT_FALSE(LoginUser("admin", "bad", "h"));
  EXPECT_EQ(records.records().size(), before + 2);
}

// A key login gives a session with no user id, the key's role 2, and username and display name
// "api_" plus the key's name. An unknown key writes an ERROR record without an app field. No event
// is stored, and the key text never reaches the records.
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

// A key added for a tenant logs in with kRoleTenantKey and that tenant's id in place of its stored
// system-owner role, and TransientUser carries the tenant on.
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
  // Binding happens only in the session: every stored key still holds kRoleSystemOwner.
  for (const ApiKey& k : ListApiKeys()) EXPECT_EQ(k.role, kRoleSystemOwner) << k.name;
}

// A key the upgrade narrowed (store/api_keys.h) logs in bound to the tenant it
// was narrowed to, whatever its role; one narrowed to none logs in not.
TEST_F(LoginTest, ANarrowedKeyActsForItsTenantOnlyOrLogsInNot) {
  std::string tenant = add_tenant("acme");
  AddApiKey("QZ-OLD", "old-key", kRoleSystemOwner);
  AddApiKey("QZ-TWICE", "twice-key", kRoleSystemOwner);
  // Both keys are narrowed by setting narrowed_to directly in one transaction: old-key to the
  // tenant, twice-key to kKeyNarrowedToNone.
  db->begin([&](Tx& tx) {
    exec(tx, "update api_keys set narrowed_to = ? where name = 'QZ-OLD'", {tenant});
    exec(tx, "update api_keys set narrowed_to = ? where name = 'QZ-TWICE'", {kKeyNarrowedToNone});
  });
  auto narrowed = LoginUserByKey("old-key", "10.199.0.20");
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(narrowed->tenant_id, tenant);
  EXPECT_EQ(narrowed->role, kRoleTenantKey);
  EXPECT_EQ(TransientUser(*narrowed).tenant_id, tenant);
  // The refused key writes exactly one ERROR record, and unlike an unknown key that record names
  // its app.
  size_t before = records.records().size();
  EXPECT_FALSE(LoginUserByKey("twice-key", "10.199.0.20"));
  ASSERT_EQ(records.records().size(), before + 1);
  EXPECT_EQ(records.records().back()["level"], "ERROR");
  EXPECT_EQ(records.records().back()["app"], "QZ-TWICE");
  // Neither is the tenant's own: its removal deletes neither.
  DelTenantApiKeys(tenant);
  EXPECT_EQ(ListApiKeys().size(), 2u);
}

// Collects, in capture order, the records whose event is "session-bound". value("event","") yields
// an empty string for records without the field, so those are skipped.
std::vector<nlohmann::json> bound_records(testing::Capture& records) {
  std::vector<nlohmann::json> found;
  for (const auto& r : records.records())
    if (r.value("event", "") == "session-bound") found.push_back(r);
  return found;
}

// One key holds at most kMaxKeySessions sessions: each login beyond ends the
// key's oldest, one WARN record tells of it, and other keys' sessions stay.
TEST_F(LoginTest, AKeysLoginBeyondItsBoundEndsItsOldestSession) {
  // Each flood login comes one second after the one before, so every flood session has a distinct
  // creation time.
  AddApiKey("flood", "flood-key", kRoleSystemOwner);
  AddApiKey("ops", "ops-key", kRoleSystemOwner);
  auto ops = LoginUserByKey("ops-key", "10.2.2.2");
  ASSERT_TRUE(ops);
  std::vector<std::string> ids;
  for (size_t i = 0; i < kMaxKeySessions + 3; ++i) {
    now += std::chrono::seconds(1);
    auto s = LoginUserByKey("flood-key", "10.199.0.20");
    ASSERT_TRUE(s);
    ids.push_back(s->id);
  }
  // Of kMaxKeySessions + 3 logins, the three earliest (indices 0 to 2) are ended and all later
  // ones survive.
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(GetSession(ids[i]).has_value(), i >= 3) << i;
  EXPECT_TRUE(GetSession(ops->id));
  // The map holds the key's bound of flood sessions plus the single ops session.
  EXPECT_EQ(db->sessions.size(), kMaxKeySessions + 1);
  std::vector<nlohmann::json> bound = bound_records(records);
  // Three sessions were ended, yet only one WARN record was written.
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0]["level"], "WARN");
  EXPECT_EQ(bound[0]["bound"], "key");
  EXPECT_EQ(bound[0]["app"], "flood");
  // Logged out below the bound, the next flood is told of again.
  for (size_t i = 3; i < ids.size(); ++i) Logout(ids[i], "10.199.0.20");
  for (size_t i = 0; i < kMaxKeySessions + 1; ++i) ASSERT_TRUE(LoginUserByKey("flood-key", "10.199.0.20"));
  EXPECT_EQ(bound_records(records).size(), 2u);
  EXPECT_EQ(db->sessions.size(), kMaxKeySessions + 1);
}

// The sessions in all are bounded: a login that finds kMaxSessions ends the
// least recently used one, with one WARN record while the map stays full.
TEST_F(LoginTest, ALoginBeyondTheSessionsInAllEndsTheLeastRecentlyUsed) {
  // Fills the map to kMaxSessions directly. Every session is accessed one second after now except
  // index 7, which becomes the single least recently used.
  db->begin([&](Tx& tx) {
    for (size_t i = 0; i < kMaxSessions; ++i) {
      Session s;
      s.id = make_session_id(tx);
      s.created = now;
      s.accessed = now + std::chrono::seconds(i == 7 ? 0 : 1);
      s.role = 2;
      put_session(tx, s);
    }
  });
  std::string idlest;
  // Finds index 7's id by its unique access time.
  for (const auto& [id, s] : db->sessions)
    if (s.accessed == now) idlest = id;
  ASSERT_FALSE(idlest.empty());
  // Moves the clock past every existing access time before the new login.
  now += std::chrono::seconds(2);
  AddApiKey("ops", "ops-key", kRoleSystemOwner);
  auto s = LoginUserByKey("ops-key", "10.2.2.2");
  ASSERT_TRUE(s);
  EXPECT_TRUE(GetSession(s->id));
  EXPECT_FALSE(GetSession(idlest));
  EXPECT_EQ(db->sessions.size(), kMaxSessions);
  // A second login into the full map ends another session but adds no record: the WARN is written
  // once while the map stays full.
  ASSERT_TRUE(LoginUser("admin", admin_password, "10.2.2.3"));
  EXPECT_EQ(db->sessions.size(), kMaxSessions);
  std::vector<nlohmann::json> bound = bound_records(records);
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0]["bound"], "all");
  // The record names the bound as "all" and gives the limit kMaxSessions.
  EXPECT_EQ(bound[0]["limit"], kMaxSessions);
}

}  // namespace
}  // namespace vo
