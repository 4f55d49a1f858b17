// The login and key actions through the hub's dispatcher: replies, login data,
// bindings, the administration proof and what the logs never show.
#include <string>

#include <gtest/gtest.h>

#include "auth/login.h"
#include "login_fixture.h"
#include "store/api_keys.h"
#include "store/radius_servers.h"
#include "store/settings.h"
#include "store/users.h"

namespace vo {
namespace {

using nlohmann::json;
using testing::Connection;
using testing::ConsoleLoginTest;

// Each test gets AuthTest's store, with the login and key actions registered by
// ConsoleLoginTest::SetUp. The subclass adds nothing except a suite name.
class ActionsTest : public ConsoleLoginTest {};

// A password login and a session resume give replies of different shapes. The password reply has
// the whitelist notice key. The resume reply has can_change_username and is_auto_created instead.
TEST_F(ActionsTest, PasswordLoginAndResume) {
  Connection first = connect();
  json reply = first.send(
      {{"action", "authenticate"}, {"message_id", 4}, {"username", " admin "}, {"password", admin_password}});
  ASSERT_EQ(reply["status"], "success") << reply.dump();
  EXPECT_EQ(reply["message_id"], 4);
  std::string id = reply["data"]["session_id"];
  // A session identifier is 32 characters. The refused-login table uses a well-formed 32-character
  // identifier of the same length that names no session.
  EXPECT_EQ(id.size(), 32u);
  // A successful login binds the connection: the client's session_id now holds the new identifier.
  EXPECT_EQ(first.client->session_id, id);
  // A fresh store has an empty host whitelist and the notice not dismissed.
  EXPECT_EQ(reply["data"], (json{{"session_id", id},
                                 {"can_customize_resource_limits", true},
                                 {"can_see_resellers", true},
                                 {"can_change_settings", true},
                                 {"notify_whitelist_unconfigured", true}}));

  // The notice is dismissed before the resume, and the resume reply has no
  // notify_whitelist_unconfigured key.
  SetSetting("system_whitelist_notification_dismissed", "yes");
  Connection second = connect();
  // The identifier is sent with a space on each side and still resumes the session, so it is
  // trimmed too. A second connection is now bound to the same session as the first.
  reply = second.send({{"action", "authenticate"}, {"session_id", " " + id + " "}});
  ASSERT_EQ(reply["status"], "success");
  EXPECT_EQ(reply["data"], (json{{"session_id", id},
                                 {"can_customize_resource_limits", true},
                                 {"can_see_resellers", true},
                                 {"can_change_settings", true},
                                 {"can_change_username", true},
                                 {"is_auto_created", false}}));
  // Two connections now share one session. LogoutEndsTheSessionOfEveryBoundConnection depends on
  // this sharing.
  EXPECT_EQ(second.client->session_id, id);
}

TEST_F(ActionsTest, ResellerLoginDataHasNoFlags) {
  User reseller;
  reseller.role = 2;
  reseller.username = "rs";
  reseller.displayname = "RS";
  reseller.company_name = "Co";
  // The account is given a password so the fixture's login helper can authenticate by username.
  CreateUser(reseller, "secret pw");
  Connection c = connect();
  // The fixture's login helper also expects success, so a failed login shows up here before the
  // resume check.
  std::string id = login(c, "rs", "secret pw");
  // Every permission flag is false for this account. The whitelist notice key is missing even
  // though this test never dismisses the notice.
  json reply = connect().send({{"action", "authenticate"}, {"session_id", id}});
  EXPECT_EQ(reply["data"], (json{{"session_id", id},
                                 {"can_customize_resource_limits", false},
                                 {"can_see_resellers", false},
                                 {"can_change_settings", false},
                                 {"can_change_username", false},
                                 {"is_auto_created", false}}));
}

TEST_F(ActionsTest, ResumingAKeySessionGivesTheTransientUser) {
  // The key is stored under the name "app", and the key text is what LoginUserByKey receives.
  AddApiKey("app", "key-text", 1);
  // A key login makes its session outside the console. The result is tested for presence before
  // its id is used.
  auto s = LoginUserByKey("key-text", "h");
  ASSERT_TRUE(s);
  SetSetting("system_whitelist_notification_dismissed", "yes");
  // The console resumes a session made by a key login. The reply has is_auto_created true, while
  // the password login for the same flags has false.
  json reply = connect().send({{"action", "authenticate"}, {"session_id", s->id}});
  EXPECT_EQ(reply["data"], (json{{"session_id", s->id},
                                 {"can_customize_resource_limits", true},
                                 {"can_see_resellers", true},
                                 {"can_change_settings", true},
                                 {"can_change_username", true},
                                 {"is_auto_created", true}}));
}

TEST_F(ActionsTest, AuthSettingsListOnlyStoredRows) {
  // Once the row is deleted, auth-settings returns only the two remaining names. The reply
  // reflects the stored rows, not a fixed list of keys.
  sql("delete from settings where name = 'auth_second_method'");
  // This connection is not logged in, so auth-settings answers without a session.
  EXPECT_EQ(connect().send({{"action", "auth-settings"}})["data"],
            (json{{"auth_first_method", "local"}, {"auth_third_method", ""}}));
  // "update-auth" updates existing rows only.
  Connection c = connect();
  // update-auth needs a logged-in session; AuthSettingsAndUpdateAuth shows it is rejected before
  // login.
  login(c, "admin", admin_password);
  EXPECT_EQ(c.send({{"action", "update-auth"},
                    {"auth_settings", {{"first_method", "local"}, {"second_method", "radius"}}}})["status"],
            "success");
  // second_method was sent, but its row is still absent: the update wrote no new row.
  EXPECT_EQ(count("select count(*) from settings where name = 'auth_second_method'"), 0);
}

TEST_F(ActionsTest, RefusedLogins) {
  struct Case {
    json frame;
    json reply;
  };
  // The password is copied into a local so the case table can use it inside its initializer list.
  std::string pw = admin_password;
  // A frame whose username or password is blank after trimming, or missing, gets status "error"
  // with a message. A wrong password gets a bare "rejected". So does an unknown session_id, even
  // when the correct username and password come with it. message_id defaults to 0 when the frame
  // has none.
  for (const Case& c : {
           Case{{{"username", "admin"}, {"password", "nope"}}, {{"message_id", 0}, {"status", "rejected"}}},
           Case{{{"session_id", "0123456789abcdef0123456789abcdef"}, {"username", "admin"}, {"password", pw}},
                {{"message_id", 0}, {"status", "rejected"}}},
           Case{{{"username", "  "}, {"password", pw}},
                {{"message", "Username empty"}, {"message_id", 0}, {"status", "error"}}},
           Case{{{"password", pw}}, {{"message", "Username empty"}, {"message_id", 0}, {"status", "error"}}},
           Case{{{"username", "admin"}, {"password", "   "}},
                {{"message", "Password empty"}, {"message_id", 0}, {"status", "error"}}},
           Case{{{"username", "admin"}}, {{"message", "Password empty"}, {"message_id", 0}, {"status", "error"}}},
       }) {
    // Each case gets a new connection, so a binding made by one case cannot affect the next.
    Connection conn = connect();
    json frame = c.frame;
    // The action is set here so the table holds only the fields that vary.
    frame["action"] = "authenticate";
    EXPECT_EQ(conn.send(frame), c.reply) << frame.dump();
    // No refused frame binds the connection.
    EXPECT_EQ(conn.client->session_id, "");
  }
  Connection typed = connect();
  // A username of the wrong JSON type gets a status of "error" rather than "rejected".
  json reply = typed.send({{"action", "authenticate"}, {"username", 5}});
  EXPECT_EQ(reply["status"], "error");
}

TEST_F(ActionsTest, AnExpiredSessionIsNotResumedAndConsoleActionsDoNotRenew) {
  Connection c = connect();
  std::string id = login(c, "admin", admin_password);
  // The fixture's `now` is moved forward instead of sleeping, which puts the session exactly 20
  // minutes past login.
  now += std::chrono::minutes(20);
  // A console action 20 minutes after login still succeeds.
  EXPECT_EQ(c.send({{"action", "check-strength"}, {"string", "abc"}})["status"], "success");
  now += std::chrono::minutes(10);
  // Ten minutes later the same action is rejected. Had the action at 20 minutes renewed the
  // session, it would still be alive here. So the lifetime runs from login and ends after 20
  // minutes but no later than 30.
  EXPECT_EQ(c.send({{"action", "check-strength"}, {"string", "abc"}})["status"], "rejected");
  // The expired identifier cannot be resumed on a new connection either.
  EXPECT_EQ(connect().send({{"action", "authenticate"}, {"session_id", id}})["status"], "rejected");
}

TEST_F(ActionsTest, LogoutEndsTheSessionOfEveryBoundConnection) {
  Connection first = connect();
  std::string id = login(first, "admin", admin_password);
  Connection second = connect();
  // The second connection is bound to the same session before the first one logs out.
  ASSERT_EQ(second.send({{"action", "authenticate"}, {"session_id", id}})["status"], "success");
  // The logout reply holds only the echoed message_id and the status.
  EXPECT_EQ(first.send({{"action", "logout"}, {"message_id", 9}}), (json{{"message_id", 9}, {"status", "success"}}));
  EXPECT_EQ(first.client->session_id, "");
  // The second connection was never logged out itself, but its logout is rejected. Logout removes
  // the session, not just the first connection's binding.
  EXPECT_EQ(second.send({{"action", "logout"}})["status"], "rejected");
  EXPECT_EQ(second.send({{"action", "check-strength"}, {"string", "x"}})["status"], "rejected");
  // A connection that was never bound has nothing to log out of, so its logout is rejected.
  EXPECT_EQ(connect().send({{"action", "logout"}})["status"], "rejected");
}

TEST_F(ActionsTest, CheckStrength) {
  Connection c = connect();
  // check-strength needs a session, so the same frame is rejected before login.
  EXPECT_EQ(c.send({{"action", "check-strength"}, {"string", "abc"}})["status"], "rejected");
  login(c, "admin", admin_password);
  // The expected scores are "" 0, "aaaa" 0, "ab" 2 and "abcd" 8. The last pair compares against
  // Util::CheckStrength itself, which ties the action's "data" to that function.
  for (const auto& [text, score] : std::vector<std::pair<std::string, int>>{
           {"", 0}, {"aaaa", 0}, {"ab", 2}, {"abcd", 8}, {"Tr0ub4dor&3", Util::CheckStrength("Tr0ub4dor&3")}}) {
    EXPECT_EQ(c.send({{"action", "check-strength"}, {"string", text}}),
              (json{{"data", score}, {"message_id", 0}, {"status", "success"}}))
        << text;
  }
  // A non-string "string" field gets a status of "error".
  EXPECT_EQ(c.send({{"action", "check-strength"}, {"string", 12}})["status"], "error");
}

TEST_F(ActionsTest, AuthSettingsAndUpdateAuth) {
  Connection c = connect();
  // In a fresh store the first method is "local" and the other two are empty.
  EXPECT_EQ(c.send({{"action", "auth-settings"}})["data"],
            (json{{"auth_first_method", "local"}, {"auth_second_method", ""}, {"auth_third_method", ""}}));
  // One update frame carries three parts: the method settings, the RADIUS server list and the
  // OpenID Connect settings.
  json update = {{"action", "update-auth"},
                 {"auth_settings", {{"first_method", "radius"}, {"second_method", " local"}, {"third_method", "x"}}},
                 {"servers",
                  {{{"name", " r1 "},
                    {"address", "10.0.0.1"},
                    {"shared_secret", " s1 "},
                    {"authentication", "pap"},
                    {"vsas", json::object()}}}},
                 {"oidc_settings",
                  {{"config_endpoint", "https://idp/"},
                   {"client_id", "id"},
                   {"client_secret", "cs"},
                   {"redirect_url", "https://me/"}}}};
  // Before login, update-auth is rejected and nothing is written.
  EXPECT_EQ(c.send(update)["status"], "rejected");
  login(c, "admin", admin_password);
  // An invalid server list stops after the method settings.
  EXPECT_EQ(c.send(update),
            (json{{"message", "Invalid authentication method"}, {"message_id", 0}, {"status", "error"}}));
  // The method settings were saved even though the server list failed. They are stored unvalidated
  // and untrimmed: " local" keeps its space.
  EXPECT_EQ(GetSetting("auth_first_method"), "radius");
  EXPECT_EQ(GetSetting("auth_second_method"), " local");
  // The OpenID Connect settings come after the servers, so the server error left oidc_client_id
  // empty.
  EXPECT_EQ(GetSetting("oidc_client_id"), "");
  // The authentication value "pap" was refused. " chap " is accepted once trimmed.
  update["servers"][0]["authentication"] = " chap ";
  // Both the VSA name and its value are trimmed before they are stored.
  update["servers"][0]["vsas"] = {{" 9-1 ", " v "}};
  EXPECT_EQ(c.send(update)["status"], "success");
  auto servers = RadiusServers();
  ASSERT_EQ(servers.size(), 1u);
  // The server name is stored trimmed, while the shared secret below keeps its spaces.
  EXPECT_EQ(servers[0].name, "r1");
  EXPECT_EQ(servers[0].shared_secret, " s1 ");
  EXPECT_EQ(servers[0].authentication, "chap");
  // The stored VSA map holds the trimmed pair.
  EXPECT_EQ(servers[0].vsas, (std::map<std::string, std::string>{{"9-1", "v"}}));
  // After a successful update, the OpenID Connect settings are written as sent.
  EXPECT_EQ(GetSetting("oidc_config_endpoint"), "https://idp/");
  EXPECT_EQ(GetSetting("oidc_client_secret"), "cs");
  // Without servers and OpenID Connect settings: no server, empty settings but the secret.
  EXPECT_EQ(c.send({{"action", "update-auth"}, {"auth_settings", {{"first_method", "local"}}}})["status"], "success");
  // A frame without "servers" leaves no server: the stored list is replaced, not merged.
  EXPECT_TRUE(RadiusServers().empty());
  // The endpoint and the other OpenID Connect settings are emptied, but the client secret keeps
  // its stored value when none is sent.
  EXPECT_EQ(GetSetting("oidc_config_endpoint"), "");
  EXPECT_EQ(GetSetting("oidc_client_secret"), "cs");
  // A method missing from auth_settings is stored as empty, because this row exists in this test.
  EXPECT_EQ(GetSetting("auth_second_method"), "");
  // The client secret never appears as a quoted JSON string in the debug log.
  EXPECT_EQ(debug.text().find("\"cs\""), std::string::npos);
}

TEST_F(ActionsTest, ResetPasswordWithTheProof) {
  // Debug logging is on so that a password printed at debug level would be caught below.
  log::debug = true;
  Connection c = connect();
  // with_proof adds a nonce and token pair, so no login is needed. The username is trimmed.
  json reply = c.send(with_proof({{"action", "reset-password"}, {"username", " admin "}}));
  ASSERT_EQ(reply["status"], "success") << reply.dump();
  std::string fresh = reply["data"];
  // The new password is 16 characters and is returned in "data".
  EXPECT_EQ(fresh.size(), 16u);
  // The old password stops working and the returned one works.
  EXPECT_FALSE(LoginUser("admin", admin_password, "h"));
  EXPECT_TRUE(LoginUser("admin", fresh, "h"));
  // The new password reaches the client in the reply, but it appears in neither the link's last
  // logged text nor either log.
  EXPECT_EQ(c.link->logged.back().find(fresh), std::string::npos);
  EXPECT_EQ(debug.text().find(fresh), std::string::npos);
  EXPECT_EQ(records.text().find(fresh), std::string::npos);
  // A second proof is made because each pair is accepted once. An unknown user gets the message
  // "User does not exist".
  EXPECT_EQ(c.send(with_proof({{"action", "reset-password"}, {"username", "ghost"}}))["message"],
            "User does not exist");
}

TEST_F(ActionsTest, TheAdministrationProof) {
  Connection c = connect();
  // The pair is built but not sent, so it is still unspent when the table uses it.
  json good = with_proof({{"action", "api_keys_list"}});
  std::string nonce = good["nonce"], token = good["token"];
  auto upper = [](std::string t) {
    // The char is cast to unsigned char because std::toupper needs a non-negative value.
    for (char& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return t;
  };
  struct Case {
    std::string nonce, token, status;
  };
  // The cases run in order against one nonce. The five failures before the success do not spend
  // it. The padded nonce is trimmed and accepted, which spends it. Changing the first character to
  // 'g' gives "error" rather than "rejected". The token comparison is case-sensitive.
  for (const Case& k : {
           Case{"", "", "rejected"}, Case{nonce.substr(1), token, "rejected"}, Case{nonce, upper(token), "rejected"},
           Case{nonce, std::string(64, '0'), "rejected"}, Case{"g" + nonce.substr(1), token, "error"},
           Case{" " + nonce + " ", token, "success"}, Case{nonce, token, "rejected"},  // accepted once only
           Case{upper(nonce), token, "rejected"},                                      // the same nonce in capitals
       }) {
    for (const char* action : {"api_keys_list"}) {
      json reply = c.send({{"action", action}, {"nonce", k.nonce}, {"token", k.token}});
      EXPECT_EQ(reply["status"], k.status) << k.nonce << " " << k.token;
    }
  }
  // Every proof action refuses an invalid pair before doing anything.
  for (const char* action : {"reset-password", "api_key_add", "api_key_del"}) {
    // The pair is already spent, so each action is refused with a bare "rejected" reply even
    // though its fields are valid.
    json reply = c.send({{"action", action},
                         {"nonce", nonce},
                         {"token", token},
                         {"username", "admin"},
                         {"name", "n"},
                         {"key", "k"},
                         {"role", 1}});
    EXPECT_EQ(reply, (json{{"message_id", 0}, {"status", "rejected"}})) << action;
  }
  // The refused frames left no API key behind.
  EXPECT_TRUE(ListApiKeys().empty());
  // The refused reset left the admin password unchanged.
  EXPECT_TRUE(LoginUser("admin", admin_password, "h"));
}

TEST_F(ActionsTest, ApiKeyActions) {
  Connection c = connect();
  // With no keys, "data" is null, not an empty array.
  EXPECT_EQ(c.send(with_proof({{"action", "api_keys_list"}})),
            (json{{"data", nullptr}, {"message_id", 0}, {"status", "success"}}));
  struct Case {
    json frame;
    std::string message;  // empty: success
  };
  // The first case stores a trimmed name and key. The second case repeats the key "k1" under
  // another name and gets "Key already exists". The third case repeats the trimmed name "billing"
  // and gets "Key name already exists". Role 3 is refused, role 0 is accepted, and a blank name or
  // key is refused.
  for (const Case& k : {
           Case{{{"name", " billing "}, {"key", " k1 "}, {"role", 2}}, ""},
           Case{{{"name", "other"}, {"key", "k1"}, {"role", 1}}, "Key already exists"},
           Case{{{"name", "billing"}, {"key", "k2"}, {"role", 1}}, "Key name already exists"},
           Case{{{"name", "x"}, {"key", "k3"}, {"role", 3}}, "Invalid role"},
           Case{{{"name", ""}, {"key", "k3"}, {"role", 1}}, "Invalid Name or Key parameters"},
           Case{{{"name", "x"}, {"key", "  "}, {"role", 1}}, "Invalid Name or Key parameters"},
           Case{{{"name", "nobody"}, {"key", "k0"}, {"role", 0}}, ""},
       }) {
    // Each frame gets its own proof because a pair is accepted only once.
    json frame = with_proof(k.frame);
    frame["action"] = "api_key_add";
    json reply = c.send(frame);
    if (k.message.empty()) {
      EXPECT_EQ(reply["status"], "success") << reply.dump();
    } else {
      EXPECT_EQ(reply["message"], k.message) << frame.dump();
    }
  }
  json list = c.send(with_proof({{"action", "api_keys_list"}}))["data"];
  // Only the two successful cases left rows.
  ASSERT_EQ(list.size(), 2u);
  std::map<std::string, json> by_name;
  // The list is indexed by name because the test does not rely on its order.
  for (const json& k : list) by_name[k["Name"]] = k;
  // "Key" holds Util::PasswordHash of the trimmed key, so the list returns the stored hash rather
  // than the key text.
  EXPECT_EQ(by_name["billing"], (json{{"Name", "billing"}, {"Key", Util::PasswordHash("k1")}, {"Role", 2}}));
  EXPECT_EQ(by_name["nobody"]["Role"], 0);
  // A name that is blank after trimming gives "Invalid key name requested".
  EXPECT_EQ(c.send(with_proof({{"action", "api_key_del"}, {"name", "  "}}))["message"], "Invalid key name requested");
  // Deleting a name that is not stored still succeeds.
  EXPECT_EQ(c.send(with_proof({{"action", "api_key_del"}, {"name", "ghost"}}))["status"], "success");
  // The name is trimmed, so " billing " removes "billing" and leaves only "nobody".
  EXPECT_EQ(c.send(with_proof({{"action", "api_key_del"}, {"name", " billing "}}))["status"], "success");
  EXPECT_EQ(ListApiKeys().size(), 1u);
  EXPECT_EQ(count("select count(*) from api_keys"), 1);
  // The deleted key can no longer log in.
  EXPECT_FALSE(LoginUserByKey("k1", "h"));
}

}  // namespace
}  // namespace vo
