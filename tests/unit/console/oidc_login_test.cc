// The OpenID Connect login over a fake provider: the requests it makes, the
// accounts it links or creates, every refusal with its record, the
// "kcloak_authz" test, the two settings actions, and that no store lock is
// held and no secret is logged.
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth_settings.h"
#include "auth/oidc_client.h"
#include "auth/oidc_login.h"
#include "auth/token_maker.h"
#include "kit/kit.h"
#include "login_fixture.h"
#include "store/events.h"
#include "store/settings.h"
#include "store/users.h"

namespace vo {
namespace {

using nlohmann::json;
using testing::Connection;
using testing::ConsoleLoginTest;
using testing::KeySet;
using testing::MakeJwt;
using testing::ScopedSwap;
using testing::Segment;
using testing::TestKey;

// These values form the fake provider's identity. An ID token's "iss" must equal kIssuer. The
// discovery URL is stored in the settings, and FakeProvider answers the other URLs.
constexpr const char* kIssuer = "https://idp.test/realms/pbx";
constexpr const char* kDiscovery = "https://idp.test/realms/pbx/.well-known/openid-configuration";
constexpr const char* kToken = "https://idp.test/token";
constexpr const char* kUserinfo = "https://idp.test/userinfo";
constexpr const char* kEndSession = "https://idp.test/logout";
constexpr const char* kKeys = "https://idp.test/certs";
// The secret contains '&', which the form body must escape (as %26) in the token request.
constexpr const char* kSecret = "s&cret-of-the-client";

// A provider answering by URL. `token_reply` is what the token endpoint
// sends; every request is recorded with its body.
class FakeProvider : public testing::UnfakedOidcProvider {
 public:
  // The discovery document returned by default. The refusal cases erase or replace its members.
  json discovery{{"issuer", kIssuer},
                 {"authorization_endpoint", "https://idp.test/auth"},
                 {"token_endpoint", kToken},
                 {"userinfo_endpoint", kUserinfo},
                 {"end_session_endpoint", kEndSession},
                 {"jwks_uri", kKeys}};
  // The key set has an RSA key "k1", which signs ID tokens, and an EC key "k2", which signs access
  // tokens.
  std::string keys = KeySet({TestKey::Rsa().Jwk("k1"), TestKey::Ec256().Jwk("k2")});
  // The token endpoint's reply, set by OidcLoginTest::tokens or by the cases directly.
  json token_reply;
  json userinfo = json::object();
  // Matched before `raw`, so a failing URL never returns text.
  std::map<std::string, std::string> failing;  // URL -> error
  std::map<std::string, std::string> raw;      // URL -> reply text, sent as it is
  struct Call {
    std::string method, url, body;
  };
  // Every request in arrival order, kept so tests can check the sequence and the bodies.
  std::vector<Call> calls;
  // Cleared when a request finds the store busy; see answer.
  bool store_free_during_every_request = true;

  std::pair<std::string, Error> Get(const std::string& url, std::chrono::milliseconds limit) override {
    // A GET is recorded with an empty body.
    return answer("GET", url, "", limit);
  }
  std::pair<std::string, Error> Post(const std::string& url, const std::string& content_type, const std::string& body,
                                     std::chrono::milliseconds limit) override {
    // Every POST must be form-encoded.
    EXPECT_EQ(content_type, "application/x-www-form-urlencoded");
    return answer("POST", url, body, limit);
  }

  // Returns "METHOD url" for each call, so a whole request sequence can be compared as one vector.
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const Call& c : calls) out.push_back(c.method + " " + c.url);
    return out;
  }
  // Returns the body of the first call to the URL, or "" if it was never called.
  std::string body_of(const std::string& url) const {
    for (const Call& c : calls) {
      if (c.url == url) return c.body;
    }
    return "";
  }

 private:
  std::pair<std::string, Error> answer(const std::string& method, const std::string& url, const std::string& body,
                                       std::chrono::milliseconds limit) {
    // Every request must use a 10-second limit.
    EXPECT_EQ(limit, std::chrono::seconds(10));
    calls.push_back({method, url, body});
    // The probe reads a setting on another thread while the request is in progress. If it does not
    // finish within 2 seconds, the store is taken to be held during the request and the flag is
    // cleared.
    auto other = std::async(std::launch::async, [] { return GetSetting("kcloak_authz"); });
    if (other.wait_for(std::chrono::seconds(2)) != std::future_status::ready) store_free_during_every_request = false;
    // Lookups run in order: forced failures, then raw texts, then the fixed endpoints.
    if (auto it = failing.find(url); it != failing.end()) return {"", NewError("%s", it->second)};
    if (auto it = raw.find(url); it != raw.end()) return {it->second, std::nullopt};
    if (url == kDiscovery) return {discovery.dump(), std::nullopt};
    if (url == kKeys) return {keys, std::nullopt};
    if (url == kToken) return {token_reply.dump(), std::nullopt};
    if (url == kUserinfo) return {userinfo.dump(), std::nullopt};
    if (url == kEndSession) return {"<html>signed out</html>", std::nullopt};
    // Any other URL fails with a "no such host" error. The oidc-endpoints test checks this error
    // word for word.
    return {"", NewError("Get \"%s\": no such host", url)};
  }
};

class OidcLoginTest : public ConsoleLoginTest {
 protected:
  void SetUp() override {
    ConsoleLoginTest::SetUp();
    // The stored settings: discovery URL, client id "panel", client secret and redirect URL. The
    // token request body below uses all four.
    SetOidcSettings({kDiscovery, "panel", kSecret, "https://panel.test/cb"});
  }

 public:  // the helpers, for the cases' arrange functions too
  int64_t now_seconds() const {
    // Whole seconds on the fixture's `now`, used to set "exp" relative to the test clock.
    return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  }
  // An ID token of the provider for the client, with these claims added.
  std::string id_token(const json& claims) const {
    // The defaults are valid for five minutes. update() replaces any of them, which lets the cases
    // set a wrong "aud", "iss" or "exp".
    json c{{"iss", kIssuer}, {"aud", "panel"}, {"sub", "s-1"}, {"exp", now_seconds() + 300}};
    c.update(claims);
    // The token is signed with "k1", which the provider's key set contains, so its signature
    // verifies.
    return MakeJwt(TestKey::Rsa(), "RS256", "k1", c);
  }
  // An access token of the provider (signed with its EC key, for another audience).
  std::string access_token(const json& claims) const {
    // The audience "account" is not the client id, so a successful login shows that an access
    // token need not name the client.
    json c{{"iss", kIssuer}, {"aud", "account"}, {"exp", now_seconds() + 300}};
    c.update(claims);
    return MakeJwt(TestKey::Ec256(), "ES256", "k2", c);
  }
  // By default the access token is not a JWT. Cases that need claims from the access token pass a
  // signed one.
  void tokens(const json& id_claims, const std::string& access = "opaque-access-token") {
    provider.token_reply = {{"id_token", id_token(id_claims)}, {"access_token", access}, {"token_type", "Bearer"}};
  }
  static json identity(const std::string& user, const json& groups) {
    // "groups" is passed through unchanged, so a case can give it as a string or as an array.
    return {{"preferred_username", user}, {"name", user + " Name"}, {"email", user + "@x.test"}, {"groups", groups}};
  }

  using ConsoleLoginTest::login;
  json login(Connection& c, const std::string& code = "the code") {
    // message_id 3 makes refusals equal kRejected.
    return c.send({{"action", "authenticate-oidc"}, {"message_id", 3}, {"code", code}});
  }

  // The JSON log's records so far, without "time".
  std::vector<json> oidc_records() {
    std::vector<json> out;
    for (json r : records.records()) {
      // "time" differs on every run, so it is removed before records are compared whole.
      r.erase("time");
      out.push_back(r);
    }
    return out;
  }

  std::string add_user(Role role, const std::string& name, const std::string& displayname) {
    User u;
    u.role = role;
    u.username = name;
    u.displayname = displayname;
    u.company_name = "Co";
    // Returns the stored user's id, which the tests compare with session user ids.
    return CreateUser(u, "some password");
  }

  FakeProvider provider;

 private:
  // Points oidc_provider at `provider` for the test's lifetime. Declared after `provider`, it is
  // destroyed first, so the old pointer is restored before `provider` goes away.
  ScopedSwap<OidcProvider*> swap_{oidc_provider, &provider};
};

const json kRejected{{"message_id", 3}, {"status", "rejected"}};

TEST_F(OidcLoginTest, AKnownResellerIsLinkedAndTheProviderIsAskedAsTheFlowSays) {
  std::string id = add_user(kRoleReseller, "alice", "Alice");
  tokens(identity("alice", {"Reseller"}));
  Connection c = connect();
  json reply = login(c);
  ASSERT_EQ(reply["status"], "success") << reply.dump();
  std::string session_id = reply["data"]["session_id"];
  // A linked account gives is_auto_created false, and the reply has neither can_change_username
  // nor the whitelist notice key.
  EXPECT_EQ(reply["data"], (json{{"session_id", session_id},
                                 {"can_customize_resource_limits", false},
                                 {"can_see_resellers", false},
                                 {"can_change_settings", false},
                                 {"is_auto_created", false}}));
  EXPECT_EQ(c.client->session_id, session_id);
  std::optional<Session> s = GetSession(session_id);
  ASSERT_TRUE(s);
  // The session belongs to the stored account.
  EXPECT_EQ(s->user_id, id);
  EXPECT_EQ(s->role, kRoleReseller);
  EXPECT_EQ(s->username, "alice");
  // The display name comes from the token's "name" claim, not from the stored "Alice".
  EXPECT_EQ(s->displayname, "alice Name");

  // Discovery, token, keys, end of the provider's session; no userinfo.
  EXPECT_EQ(provider.urls(),
            (std::vector<std::string>{"GET " + std::string(kDiscovery), "POST " + std::string(kToken),
                                      "GET " + std::string(kKeys), "POST " + std::string(kEndSession)}));
  // The form body lists names alphabetically, escapes the secret's '&' and the redirect URL, and
  // encodes the space in the code as '+'.
  EXPECT_EQ(provider.body_of(kToken),
            "client_id=panel&client_secret=s%26cret-of-the-client&code=the+code&grant_type=authorization_code&"
            "redirect_uri=https%3A%2F%2Fpanel.test%2Fcb");
  // The provider's session is ended with the raw ID token as the hint, even after a successful
  // login.
  EXPECT_EQ(provider.body_of(kEndSession),
            "client_id=panel&id_token_hint=" + provider.token_reply["id_token"].get<std::string>());
  // No request found the store held.
  EXPECT_TRUE(provider.store_free_during_every_request);

  // The newest event comes first: the login event is at index 0.
  std::vector<Event> events = ListAllEvents(10);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].event, "client-authenticated");
  EXPECT_EQ(events[0].username, "alice");
  EXPECT_EQ(events[0].remote_address, "10.0.0.7");
  // A successful login's record has an empty "msg" and includes the host.
  EXPECT_EQ(oidc_records().back(), (json{{"level", "INFO"},
                                         {"msg", ""},
                                         {"category", "SECURITY"},
                                         {"event", "login"},
                                         {"method", "oidc"},
                                         {"user", "alice"},
                                         {"host", "10.0.0.7"}}));
}

TEST_F(OidcLoginTest, AnUnknownResellerIsStoredAsAutoCreatedWithItsRecordAndEvent) {
  // The username has a space on each side, and the groups claim is the string "/Reseller" with a
  // leading slash.
  json who = identity(" newbie ", "/Reseller");
  who["name"] = " New Bee ";
  tokens(who);
  Connection c = connect();
  json reply = login(c);
  ASSERT_EQ(reply["status"], "success") << reply.dump();
  EXPECT_EQ(reply["data"]["is_auto_created"], true);
  // The stored username is trimmed.
  std::optional<User> stored = UserWithUsername("newbie");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->role, kRoleReseller);
  EXPECT_EQ(stored->displayname, "New Bee");
  // The email was " newbie @x.test". Only its leading space was removed; the inner one stays.
  EXPECT_EQ(stored->email_address, "newbie @x.test");
  // The new account gets "N/A" as its company and an empty contact name.
  EXPECT_EQ(stored->company_name, "N/A");
  EXPECT_EQ(stored->contact_name, "");
  EXPECT_TRUE(stored->is_auto_created);
  // A 64-character hash is stored that is not the hash of the empty string.
  EXPECT_EQ(stored->passwordhash.size(), 64u);
  EXPECT_NE(stored->passwordhash, Util::PasswordHash(""));
  std::optional<Session> s = GetSession(reply["data"]["session_id"]);
  EXPECT_EQ(s->user_id, stored->id);
  EXPECT_EQ(s->username, " newbie ");  // the session keeps the names as received

  std::vector<Event> events = ListAllEvents(10);
  ASSERT_GE(events.size(), 2u);
  // The creation comes one event before the login and is attributed to "admin".
  EXPECT_EQ(events[1].event, "reseller-created");
  EXPECT_EQ(events[1].username, "admin");
  EXPECT_EQ(events[1].data, (EventData{{"uuid", stored->id}, {"name", "newbie"}}));
  EXPECT_EQ(events[0].event, "client-authenticated");
  std::vector<json> r = oidc_records();
  ASSERT_GE(r.size(), 2u);
  // The creation's record is the second to last, just before the login record.
  EXPECT_EQ(r[r.size() - 2], (json{{"level", "INFO"},
                                   {"msg", ""},
                                   {"category", "CONFIGURATION"},
                                   {"event", "reseller-created"},
                                   {"user", "admin"},
                                   {"host", "10.0.0.7"},
                                   {"reseller", {{"uuid", stored->id}, {"name", "newbie"}}}}));

  // The next login links to the account made the first time.
  tokens(identity("newbie", "Reseller"));
  // The same username now links to the account made by the first login instead of creating
  // another.
  json again = login(c);
  ASSERT_EQ(again["status"], "success");
  EXPECT_EQ(GetSession(again["data"]["session_id"])->user_id, stored->id);
}

TEST_F(OidcLoginTest, ASystemOwnerWithoutAMatchingUserGetsASessionWithoutOne) {
  add_user(kRoleReseller, "rita", "Rita");
  // Two names: one with no stored user, and one equal to a stored reseller's username.
  for (std::string name : {"owner", "rita"}) {
    size_t users = Users().size();
    // The owner group is given inside a distinguished name, next to an unrelated group.
    tokens(identity(name, {"Staff", "CN=System Owner,OU=Groups,DC=test"}));
    Connection c = connect();
    json reply = login(c);
    ASSERT_EQ(reply["status"], "success") << reply.dump();
    std::string id = reply["data"]["session_id"];
    // Every flag is true, is_auto_created is true and the notice key is present.
    EXPECT_EQ(reply["data"], (json{{"session_id", id},
                                   {"can_customize_resource_limits", true},
                                   {"can_see_resellers", true},
                                   {"can_change_settings", true},
                                   {"is_auto_created", true},
                                   {"notify_whitelist_unconfigured", true}}))
        << name;
    // Even for the name that matches a stored reseller, the owner session has no user id.
    EXPECT_EQ(GetSession(id)->user_id, "") << name;
    EXPECT_EQ(GetSession(id)->role, kRoleSystemOwner) << name;
    // No user was created for either name.
    EXPECT_EQ(Users().size(), users) << name;
  }
}

TEST_F(OidcLoginTest, AStoredSystemOwnerCannotLogInAsReseller) {
  tokens(identity("admin", "Reseller"));
  Connection c = connect();
  // The connection is bound beforehand, and the refusal below leaves that binding as it was.
  c.client->session_id = "kept";
  EXPECT_EQ(login(c), kRejected);
  EXPECT_EQ(c.client->session_id, "kept");
  // The refusal record has no "host" member, unlike a success record.
  EXPECT_EQ(oidc_records().back(), (json{{"level", "ERROR"},
                                         {"msg", "Failed to create session"},
                                         {"category", "SECURITY"},
                                         {"event", "login"},
                                         {"method", "oidc"},
                                         {"user", "admin"}}));
}

TEST_F(OidcLoginTest, AnAutoCreatedResellerFailingTheUserChecksIsAnErrorAndStoresNothing) {
  // The stored reseller already holds the display name the new account would get.
  add_user(kRoleReseller, "first", "Taken Name");
  json who = identity("second", "Reseller");
  who["name"] = "Taken Name";
  tokens(who);
  size_t users = Users().size();
  size_t events = ListAllEvents(200).size();
  Connection c = connect();
  // A failed user check comes back as "error" with its message, not as a bare "rejected".
  EXPECT_EQ(login(c), (json{{"message", "Displayname must be unique"}, {"message_id", 3}, {"status", "error"}}));
  EXPECT_EQ(c.client->session_id, "");
  EXPECT_EQ(Users().size(), users);
  // No event was added and no account was kept.
  EXPECT_EQ(ListAllEvents(200).size(), events);
  for (const json& r : oidc_records()) EXPECT_NE(r.value("event", ""), "reseller-created");
}

TEST_F(OidcLoginTest, GroupsNamingNoRoleAreRejectedAfterTheProviderSessionEnded) {
  // The ID token's groups include "system owner" in lower case. The access token and userinfo name
  // other groups. None of them leads to a role.
  tokens(identity("carol", {"Staff", "system owner"}), access_token({{"groups", "Staff"}}));
  provider.userinfo = {{"groups", {"Other"}}};
  Connection c = connect();
  EXPECT_EQ(login(c), kRejected);
  ASSERT_FALSE(provider.calls.empty());
  // The provider's session was ended before the refusal, so end-session is the last request.
  EXPECT_EQ(provider.calls.back().url, kEndSession);
  EXPECT_EQ(oidc_records().back(), (json{{"level", "ERROR"},
                                         {"msg", "Not supported user group received from IdP"},
                                         {"category", "SECURITY"},
                                         {"event", "login"},
                                         {"method", "oidc"},
                                         {"user", "carol"}}));
  EXPECT_EQ(c.client->session_id, "");
}

TEST_F(OidcLoginTest, ClaimsMissingFromTheIdTokenComeFromTheAccessTokenAndThenUserinfo) {
  std::string access = access_token({{"groups", {"Reseller"}}, {"email", "dave@x.test"}});
  // The ID token holds only "sub". Groups and email must come from the access token, and the
  // username from userinfo.
  tokens({{"sub", "dave-sub"}}, access);
  // The userinfo groups name the owner, but the access token's groups were already found.
  provider.userinfo = {{"preferred_username", "dave"}, {"groups", "System Owner"}};
  Connection c = connect();
  json reply = login(c);
  ASSERT_EQ(reply["status"], "success") << reply.dump();
  std::optional<Session> s = GetSession(reply["data"]["session_id"]);
  EXPECT_EQ(s->username, "dave");
  // Without a "name" claim, the display name is the username.
  EXPECT_EQ(s->displayname, "dave");
  EXPECT_EQ(s->role, kRoleReseller);  // the access token's groups came first
  EXPECT_EQ(UserWithUsername("dave")->email_address, "dave@x.test");
  // Userinfo is requested by a form POST carrying the access token.
  EXPECT_EQ(provider.body_of(kUserinfo), "access_token=" + access);
}

struct Refusal {
  std::string name;
  std::function<void(FakeProvider&, OidcLoginTest&)> arrange;
  std::string message;
  // Compared as a prefix because the logged error carries more text after it.
  std::string error;  // the record's "error" (a prefix); empty: none
};

TEST_F(OidcLoginTest, EveryFailureIsRejectedWithItsRecordAndLeavesTheBinding) {
  // Builds an arrange step that only sets the tokens for the given ID token claims.
  auto tokens_of = [](json id_claims) { return [id_claims](FakeProvider&, OidcLoginTest& t) { t.tokens(id_claims); }; };
  json complete = identity("erin", "Reseller");
  // A complete identity's ID token with one claim changed.
  auto complete_but = [&](const std::string& claim, json value) {
    json c = complete;
    c[claim] = std::move(value);
    return tokens_of(c);
  };
  const std::vector<Refusal> cases = {
      {"discovery unreachable", [](FakeProvider& p, OidcLoginTest&) { p.failing[kDiscovery] = "connection refused"; },
       "Failed to fetch OIDC endpoints", "connection refused"},
      {"no end-session endpoint",
       [&](FakeProvider& p, OidcLoginTest& t) {
         // A discovery document without an end-session endpoint is refused as missing endpoints.
         p.discovery.erase("end_session_endpoint");
         t.tokens(complete);
       },
       "Failed to fetch OIDC endpoints", "OIDC endpoints are missing"},
      {"discovery not JSON", [](FakeProvider& p, OidcLoginTest&) { p.discovery = "not an object"; },
       "Failed to fetch OIDC endpoints", "json: cannot unmarshal string"},
      {"token endpoint fails", [](FakeProvider& p, OidcLoginTest&) { p.failing[kToken] = "timed out"; },
       "Failed to fetch main token", "timed out"},
      {"ID token undecodable",
       [](FakeProvider& p, OidcLoginTest&) {
         // The ID token is not a JWT at all.
         p.token_reply = {{"id_token", "garbage"}, {"access_token", "a"}};
       },
       "Failed to decode id_token token", "Failed to decode id_token"},
      {"ID token forged",
       [&](FakeProvider& p, OidcLoginTest& t) {
         // The genuine token's header and signature are kept and its payload is swapped for one
         // claiming the owner group, so only the signature check catches it.
         t.tokens(complete);
         std::string token = p.token_reply["id_token"];
         json other = complete;
         other["groups"] = "System Owner";
         other.update({{"iss", kIssuer}, {"aud", "panel"}, {"exp", t.now_seconds() + 300}});
         // The header runs up to the first '.', and the signature starts at the last '.'.
         p.token_reply["id_token"] =
             token.substr(0, token.find('.')) + "." + Segment(other) + token.substr(token.rfind('.'));
       },
       "Failed to decode id_token token", "id_token signature does not verify"},
      {"ID token for another client", complete_but("aud", "someone-else"), "Failed to decode id_token token",
       "id_token is not meant for this client"},
      {"ID token of another issuer", complete_but("iss", "https://evil.test"), "Failed to decode id_token token",
       "id_token issuer"},
      {"ID token expired", complete_but("exp", now_seconds() - 1), "Failed to decode id_token token",
       "id_token has expired"},
      {"keys unreachable",
       [&](FakeProvider& p, OidcLoginTest& t) {
         t.tokens(complete);
         // The keys are fetched after the token, so their failure is reported as an ID token
         // decode failure.
         p.failing[kKeys] = "no route";
       },
       "Failed to decode id_token token", "the provider's keys: no route"},
      {"opaque access token needed", tokens_of({{"preferred_username", "erin"}}), "Failed to decode access_token token",
       "Failed to decode access_token"},
      {"access token of another issuer",
       [&](FakeProvider& p, OidcLoginTest& t) {
         t.tokens({{"preferred_username", "erin"}});
         // This access token is properly signed but names another issuer. It is needed because the
         // ID token lacks groups.
         json c{{"iss", "https://evil.test"}, {"exp", t.now_seconds() + 60}, {"groups", "Reseller"}};
         p.token_reply["access_token"] = MakeJwt(TestKey::Ec256(), "ES256", "k2", c);
       },
       "Failed to decode access_token token", "access_token issuer"},
      {"userinfo needed, no access token",
       [&](FakeProvider& p, OidcLoginTest& t) {
         t.tokens({{"preferred_username", "erin"}});
         // The ID token lacks groups and no access token was returned, so userinfo cannot be
         // asked.
         p.token_reply.erase("access_token");
       },
       "Failed to fetch user info", "unable to get User Info because access_token is missing"},
      {"userinfo fails",
       [&](FakeProvider& p, OidcLoginTest& t) {
         // The access token carries no claims, so userinfo is requested and fails.
         t.tokens({{"preferred_username", "erin"}}, t.access_token(json::object()));
         p.failing[kUserinfo] = "reset by peer";
       },
       "Failed to fetch user info", "reset by peer"},
      {"provider's error object",
       [](FakeProvider& p, OidcLoginTest&) {
         // With neither token present, the missing access token is reported before the missing ID
         // token.
         p.token_reply = {{"error", "invalid_grant"}};
       },
       "Failed to fetch user info", "unable to get User Info because access_token is missing"},
      {"no ID token",
       [&](FakeProvider& p, OidcLoginTest& t) {
         // Even an access token with every claim does not replace a missing ID token.
         p.token_reply = {{"access_token", t.access_token(complete)}};
       },
       "Failed to fetch id token", "id_token is missing in token info"},
  };
  for (const Refusal& c : cases) {
    // A new provider per case clears the previous case's calls, failures and replies.
    provider = FakeProvider();
    c.arrange(provider, *this);
    // The session count must not change on a refusal.
    size_t sessions = db->sessions.size();
    Connection conn = connect();
    EXPECT_EQ(login(conn), kRejected) << c.name;
    EXPECT_EQ(conn.client->session_id, "") << c.name;
    EXPECT_EQ(db->sessions.size(), sessions) << c.name;
    json last = oidc_records().back();
    EXPECT_EQ(last["level"], "ERROR") << c.name;
    EXPECT_EQ(last["msg"], c.message) << c.name;
    EXPECT_EQ(last["category"], "SECURITY") << c.name;
    EXPECT_EQ(last["event"], "login") << c.name;
    EXPECT_EQ(last["method"], "oidc") << c.name;
    EXPECT_TRUE(last.value("error", "").starts_with(c.error)) << c.name << ": " << last.dump();
  }
}

// A JSON object's text with one more member nested `levels` deep.
std::string with_deep_member(const std::string& object, size_t levels) {
  // The object is cut at its last '}' and a member "deep" of nested empty arrays is appended. For
  // example, {"a":1} with 2 levels becomes {"a":1,"deep":[[]]}.
  return object.substr(0, object.rfind('}')) + ",\"deep\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

TEST_F(OidcLoginTest, AReplyNestedTooDeepIsRefusedWithOrWithoutTheDebugOption) {
  // 400,000 levels (800 KB, under the reply limit): printing or copying the
  // parsed reply would overflow the stack.
  constexpr size_t levels = 400000;
  json complete = identity("gina", "Reseller");
  const std::vector<Refusal> cases = {
      {"discovery",
       [&](FakeProvider& p, OidcLoginTest& t) {
         t.tokens(complete);
         p.raw[kDiscovery] = with_deep_member(p.discovery.dump(), levels);
       },
       "Failed to fetch OIDC endpoints", "invalid JSON at byte "},
      {"token reply",
       [&](FakeProvider& p, OidcLoginTest& t) {
         t.tokens(complete);
         p.raw[kToken] = with_deep_member(p.token_reply.dump(), levels);
       },
       "Failed to fetch main token", "invalid JSON at byte "},
      {"userinfo",
       [&](FakeProvider& p, OidcLoginTest& t) {
         // The ID token lacks claims and the access token is empty, so the deep reply reaches the
         // userinfo step.
         t.tokens({{"sub", "gina-sub"}}, t.access_token(json::object()));
         p.raw[kUserinfo] = with_deep_member(complete.dump(), levels);
       },
       "Failed to fetch user info", "invalid JSON at byte "},
      {"keys",
       [&](FakeProvider& p, OidcLoginTest& t) {
         t.tokens(complete);
         p.raw[kKeys] = with_deep_member(p.keys, levels);
       },
       "Failed to decode id_token token", "the provider's keys: the provider's key set is not a JSON Web Key Set"},
      {"ID token's claims",
       [&](FakeProvider& p, OidcLoginTest& t) {
         json claims{{"iss", kIssuer}, {"aud", "panel"}, {"sub", "s-1"}, {"exp", t.now_seconds() + 300}};
         claims.update(complete);
         // The JWT is made from the raw claims text, so the deep nesting reaches the ID token's
         // payload as written.
         p.token_reply = {{"id_token", testing::MakeJwtOfText(TestKey::Rsa(), "RS256", "k1",
                                                              with_deep_member(claims.dump(), levels))},
                          {"access_token", "opaque"}};
       },
       "Failed to decode id_token token", "Failed to parse id_token payload: invalid JSON at byte "},
  };
  // Each case runs with debug logging off and on, since debug output could print the parsed reply.
  for (bool debug_option : {false, true}) {
    log::debug = debug_option;
    for (const Refusal& c : cases) {
      provider = FakeProvider();
      c.arrange(provider, *this);
      Connection conn = connect();
      EXPECT_EQ(login(conn), kRejected) << c.name << " debug " << debug_option;
      EXPECT_EQ(conn.client->session_id, "") << c.name;
      json last = oidc_records().back();
      EXPECT_EQ(last["msg"], c.message) << c.name;
      EXPECT_TRUE(last.value("error", "").starts_with(c.error)) << c.name << ": " << last.dump();
    }
  }
  // Restores the default for later tests.
  log::debug = false;
  // None of the refused logins left an account behind.
  EXPECT_EQ(UserWithUsername("gina"), std::nullopt);
}

TEST_F(OidcLoginTest, KcloakAuthzChecksTheAccessTokensRolesOnlyWhenExactlyYes) {
  json who = identity("frank", "Reseller");
  struct Case {
    std::string setting;
    std::string access;   // the access token; "-" for none
    std::string message;  // empty: logged in
  };
  // With "yes", an access token is accepted if it has the realm role "super-admin" or the role
  // "panel" under resource_access.panel; "viewer" is refused. A missing or undecodable token is
  // refused. So is an unsigned token, whether empty or claiming the realm role. "YES" and "no"
  // skip the check, so an opaque token passes.
  const std::vector<Case> cases = {
      {"yes", access_token({{"realm_access", {{"roles", {"super-admin"}}}}}), ""},
      {"yes", access_token({{"resource_access", {{"panel", {{"roles", {"panel"}}}}}}}), ""},
      {"yes", access_token({{"resource_access", {{"panel", {{"roles", {"viewer"}}}}}}}),
       "Failed to authorize access token"},
      {"yes", "-", "Failed to fetch access token"},
      {"yes", "opaque", "Failed to decode access token"},
      {"yes", Segment(json{{"alg", "ES256"}}) + "." + Segment(json::object()) + ".c2ln", "Empty access token payload"},
      {"yes",
       Segment(json{{"alg", "ES256"}}) + "." + Segment(json{{"realm_access", {{"roles", {"super-admin"}}}}}) + ".c2ln",
       "Failed to decode access token"},  // a forged token is not believed
      {"YES", "opaque", ""},
      {"no", "opaque", ""},
  };
  for (const Case& c : cases) {
    // The setting is changed for each case before the login.
    SetSetting("kcloak_authz", c.setting);
    tokens(who, c.access);
    // "-" means the token reply carries no access token at all.
    if (c.access == "-") provider.token_reply.erase("access_token");
    Connection conn = connect();
    json reply = login(conn);
    if (c.message.empty()) {
      EXPECT_EQ(reply["status"], "success") << c.setting << " " << reply.dump();
      continue;
    }
    EXPECT_EQ(reply, kRejected) << c.message;
    json last = oidc_records().back();
    EXPECT_EQ(last["msg"], c.message);
    if (c.message == "Failed to authorize access token") {
      // An authorization refusal's record includes the access token's payload.
      EXPECT_EQ(last["accessTokenPayload"]["resource_access"]["panel"]["roles"], json({"viewer"}));
    }
  }
}

TEST_F(OidcLoginTest, NoTokenCodeOrClientSecretReachesALogOrAReply) {
  log::debug = true;
  tokens(identity("gina", "Reseller"), access_token({{"scope", "openid"}}));
  Connection c = connect();
  // The code is distinctive so it can be searched for in the logs.
  ASSERT_EQ(login(c, "code-4711")["status"], "success");
  std::string logs = records.text() + debug.text();
  // The client secret, the code and both tokens must appear neither in the records and debug log
  // nor in any frame sent to the client.
  for (const std::string& secret :
       {std::string(kSecret), std::string("code-4711"), provider.token_reply["id_token"].get<std::string>(),
        provider.token_reply["access_token"].get<std::string>()}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
    for (const std::string& frame : c.link->sent) EXPECT_EQ(frame.find(secret), std::string::npos);
  }
  // The debug log notes the ID token's processing without its text.
  EXPECT_NE(debug.text().find("Processing id_token token: "), std::string::npos);
  // The userinfo line prints the username, name and email, and no token.
  EXPECT_NE(debug.text().find("oidcUserInfo: {gina gina Name gina@x.test}"), std::string::npos);
}

TEST_F(OidcLoginTest, OidcSettingsNeverHoldTheClientSecret) {
  Connection c = connect();
  json reply = c.send({{"action", "oidc-settings"}});
  // The reply lists the endpoint, client id and redirect URL, never the secret.
  EXPECT_EQ(reply["data"], (json{{"oidc_config_endpoint", kDiscovery},
                                 {"oidc_client_id", "panel"},
                                 {"oidc_redirect_url", "https://panel.test/cb"}}));
  sql("delete from settings where name = 'oidc_redirect_url'");
  // A deleted row simply drops out of the reply.
  EXPECT_EQ(c.send({{"action", "oidc-settings"}})["data"],
            (json{{"oidc_config_endpoint", kDiscovery}, {"oidc_client_id", "panel"}}));
  // The secret is still stored; only the action leaves it out.
  EXPECT_EQ(GetOidcSettings().at("oidc_client_secret"), kSecret);
}

TEST_F(OidcLoginTest, OidcEndpointsUsesTheStoredUrlForAnyoneAndAGivenOneOnlyWithPermission28) {
  Connection anyone = connect();
  // An empty endpoint_url uses the stored discovery URL, and the reply has just the authorization
  // and token endpoints.
  EXPECT_EQ(anyone.send({{"action", "oidc-endpoints"}, {"endpoint_url", ""}})["data"],
            (json{{"authorization_endpoint", "https://idp.test/auth"}, {"token_endpoint", kToken}}));
  // Without a session, a given URL is rejected, even one equal to the stored URL.
  EXPECT_EQ(anyone.send({{"action", "oidc-endpoints"}, {"message_id", 3}, {"endpoint_url", kDiscovery}}), kRejected);

  Connection owner = connect();
  login(owner, "admin", admin_password);
  EXPECT_EQ(owner.send({{"action", "oidc-endpoints"}, {"endpoint_url", kDiscovery}})["status"], "success");
  // The client gets a generic message, while the record and the debug log carry the fetch error.
  EXPECT_EQ(owner.send({{"action", "oidc-endpoints"}, {"endpoint_url", "https://nowhere.test/"}}),
            (json{{"message", "Error accessing authentication server"}, {"message_id", 0}, {"status", "error"}}));
  json last = oidc_records().back();
  EXPECT_EQ(last, (json{{"level", "ERROR"},
                        {"msg", "Failed to fetch OIDC endpoints"},
                        {"category", "SECURITY"},
                        {"event", "oidc"},
                        {"error", "Get \"https://nowhere.test/\": no such host"}}));
  EXPECT_NE(debug.text().find("Error fetching OIDC endpoints: Get \"https://nowhere.test/\": no such host"),
            std::string::npos);
}

TEST(FormEncode, SortsNamesAndEscapesAsAQuery) {
  // Names are sorted a, b, c. A space becomes '+', while '&' and '=' are escaped. "~._-" are kept,
  // '/' is escaped and UTF-8 bytes become uppercase %XX.
  EXPECT_EQ(FormEncode({{"b", "x y"}, {"a", "1&2=3"}, {"c", "~._-/\xc3\xa9"}}), "a=1%262%3D3&b=x+y&c=~._-%2F%C3%A9");
  // An empty map encodes to an empty string.
  EXPECT_EQ(FormEncode({}), "");
}

}  // namespace
}  // namespace vo
