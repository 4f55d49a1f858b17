// The hub without its network: push addressing, frame handling and replies,
// the console action table and the debug-line masking.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json_depth.h"
#include "core/log.h"
#include "kit/recording_link.h"
#include "kit/swap.h"
#include "server/http_session.h"
#include "server/hub.h"
#include "server/send.h"

namespace vo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vo::testing::RecordingLink;

// Users by connection identifier; a connection named in `failing` raises.
class FakeSessions : public ClientSessions {
 public:
  // A connection whose identifier equals `failing` raises before any lookup; any other connection
  // without a stored user gets a default-constructed ClientUser.
  ClientUser UserOf(const Client& client) override {
    if (client.id() == failing) throw NewError("store is gone");
    auto it = users.find(client.id());
    return it == users.end() ? ClientUser{} : it->second;
  }
  // Holds for any stored user, even one whose identifier is empty, as "transient" below has.
  bool Authenticated(const Client& client) override { return users.count(client.id()) > 0; }
  // After this, UserOf returns the default user and Authenticated is false for the connection.
  void Logout(Client& client) override { users.erase(client.id()); }

  // Keyed by the connection identifier, which connect builds as "client-" plus the test's name.
  std::map<std::string, ClientUser> users;
  std::string failing;
};

// Every test starts and ends with an empty console action table, so a handler registered by one
// test never answers frames in another.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearConsoleActions(); }
  // Closes every connection the test added through connect, so none stays in the hub to receive
  // the pushes of later tests; log::debug is reset because some tests turn it on.
  void TearDown() override {
    for (auto& [name, client] : clients_) hub().close(client);
    ClearConsoleActions();
    log::debug = false;
  }

  // A connection in the hub; `user` empty for one that never logged in.
  std::shared_ptr<RecordingLink> connect(const std::string& name, std::optional<ClientUser> user = std::nullopt) {
    auto link = std::make_shared<RecordingLink>();
    // The identifier built here is the key FakeSessions looks users up by.
    auto client = std::make_shared<Client>("client-" + name, "10.0.0.1", link);
    // Without a user, the connection is neither authenticated nor has a stored user, like one that
    // never logged in.
    if (user) sessions_.users[client->id()] = *user;
    hub().add_client(client);
    // Reusing a name replaces the entry, so only the last connection of that name is closed by
    // TearDown; the loops below close each one themselves.
    clients_[name] = client;
    return link;
  }

  // Declared before the swap, so it outlives it: members are destroyed in reverse order, the swap
  // restores client_sessions first, and only then are these sessions destroyed.
  FakeSessions sessions_;
  testing::ScopedSwap<ClientSessions*> sessions_swap_{client_sessions, &sessions_};
  std::map<std::string, std::shared_ptr<Client>> clients_;
};

// Level 1 is the System Owner here: the owner gets every push, while level-2 users get only those
// addressed to their own identifier.
TEST_F(HubTest, PushesReachTheirAddressees) {
  auto owner = connect("owner", ClientUser{"u-owner", 1});
  auto alice = connect("alice", ClientUser{"u-alice", 2});
  auto bob = connect("bob", ClientUser{"u-bob", 2});
  auto anonymous = connect("anonymous");
  auto transient = connect("transient", ClientUser{"", 2});

  hub().NotifySystemOwners("tick", ordered_json{{"b", 1}, {"a", 2}});
  hub().NotifyUserAndSystemOwners("container-changed", "u-alice", ordered_json{{"id", "t1"}});
  hub().NotifyUserAndSystemOwners("scan", "", ordered_json{{"n", 3}});
  hub().NotifyCompleted("u-bob", 4711);
  hub().NotifyCompleted("", 42);

  // The data's members keep their insertion order ("b" before "a"), while the members of the
  // envelope appear in alphabetical order.
  EXPECT_THAT(owner->sent,
              ElementsAre(R"({"data":{"b":1,"a":2},"event":"tick"})",
                          R"({"data":{"id":"t1"},"event":"container-changed"})", R"({"data":{"n":3},"event":"scan"})",
                          R"({"status":"completed","task_id":4711})", R"({"status":"completed","task_id":42})"));
  // Alice gets neither the owners' tick nor the scan addressed to the empty identifier.
  EXPECT_THAT(alice->sent, ElementsAre(R"({"data":{"id":"t1"},"event":"container-changed"})"));
  EXPECT_THAT(bob->sent, ElementsAre(R"({"status":"completed","task_id":4711})"));
  // An empty identifier never matches a connection without a stored user.
  EXPECT_THAT(anonymous->sent, IsEmpty());
  // A stored user with an empty identifier does not match pushes addressed to "" either.
  EXPECT_THAT(transient->sent, IsEmpty());
}

// UserOf throws for the only connection; both walks swallow the error instead of propagating it,
// and nothing is sent.
TEST_F(HubTest, AFailingWalkStopsAndTellsNobody) {
  auto failing = connect("failing", ClientUser{"u-f", 1});
  sessions_.failing = "client-failing";
  EXPECT_NO_THROW(hub().NotifySystemOwners("tick", ordered_json::object()));
  EXPECT_NO_THROW(hub().NotifyCompleted("u-f", 1));
  EXPECT_THAT(failing->sent, IsEmpty());
}

// The second close is a no-op on the link, and a closed connection is no longer among those a push
// walks.
TEST_F(HubTest, ClosedConnectionsGetNoPushesAndCloseOnce) {
  auto owner = connect("owner", ClientUser{"u-owner", 1});
  auto client = clients_["owner"];
  hub().close(client);
  hub().close(client);
  EXPECT_EQ(owner->closes, 1);
  hub().NotifySystemOwners("tick", ordered_json::object());
  EXPECT_THAT(owner->sent, IsEmpty());
}

// A thrown NewError and a thrown std::string both become an error reply carrying their text; an
// action with no handler gets "Unhandled request"; a missing or null message_id answers as 0.
TEST_F(HubTest, FramesGetTheirReplies) {
  RegisterConsoleAction("ping", [](Request& r) { r.ReplyWithSuccess(); });
  RegisterConsoleAction("version", [](Request& r) { r.ReplyWithData(ordered_json{{"z", 1}, {"a", 2}}); });
  RegisterConsoleAction("create-container", [](Request& r) { r.ReplyWithPending(321); });
  RegisterConsoleAction("containers", [](Request& r) { r.ReplyWithRejection(); });
  RegisterConsoleAction("events", [](Request&) { throw NewError("no events"); });
  RegisterConsoleAction("cancel", [](Request&) { throw std::string("raised text"); });
  RegisterConsoleAction("search", [](Request&) {
    std::vector<int> none;
    throw NewError("%d", none.at(1));
  });
  struct Case {
    std::string frame;
    std::vector<std::string> replies;
  };
  // The identifier must be a JSON integer that fits in int64: 2.0, "7" and 2^63 are refused
  // without a reply, while -3 and 2^63-1 are echoed.
  const std::vector<Case> cases = {
      {R"({"action":"ping","message_id":1})", {R"({"message_id":1,"status":"success"})"}},
      {R"({"message_id":2,"action":"version"})", {R"({"data":{"z":1,"a":2},"message_id":2,"status":"success"})"}},
      {R"({"action":"create-container","message_id":3})", {R"({"message_id":3,"status":"pending","task_id":321})"}},
      {R"({"action":"containers","message_id":4})", {R"({"message_id":4,"status":"rejected"})"}},
      {R"({"action":"events","message_id":5})", {R"({"message":"no events","message_id":5,"status":"error"})"}},
      {R"({"action":"cancel","message_id":6})", {R"({"message":"raised text","message_id":6,"status":"error"})"}},
      {R"({"action":"nothing","message_id":7})",
       {R"({"message":"Unhandled request","message_id":7,"status":"error"})"}},
      // A row of the table that no layer filled.
      {R"({"action":"profile","message_id":8})",
       {R"({"message":"Unhandled request","message_id":8,"status":"error"})"}},
      {R"({"action":"ping"})", {R"({"message_id":0,"status":"success"})"}},
      {"null", {R"({"message":"Unhandled request","message_id":0,"status":"error"})"}},
      {R"({"action":"ping","message_id":null})", {R"({"message_id":0,"status":"success"})"}},
      {R"({"action":"ping","message_id":9223372036854775807})",
       {R"({"message_id":9223372036854775807,"status":"success"})"}},
      {R"({"action":"ping","message_id":-3})", {R"({"message_id":-3,"status":"success"})"}},
      // Undecodable: no reply.
      {"not json", {}},
      {R"([1,2])", {}},
      {R"("ping")", {}},
      {R"({"action":5,"message_id":1})", {}},
      {R"({"action":"ping","message_id":1.5})", {}},
      {R"({"action":"ping","message_id":2.0})", {}},
      {R"({"action":"ping","message_id":"7"})", {}},
      {R"({"action":"ping","message_id":9223372036854775808})", {}},
  };
  // Each frame goes to a fresh connection that is closed afterwards, so the replies of one case
  // never mix with the next.
  for (const auto& c : cases) {
    auto link = connect("c");
    hub().handle_frame(clients_["c"], c.frame);
    EXPECT_EQ(link->sent, c.replies) << c.frame;
    hub().close(clients_["c"]);
  }
  // vector::at throws std::out_of_range before NewError is built, and the reply carries that
  // exception's text, which in libstdc++ names _M_range_check.
  auto link = connect("fault");
  hub().handle_frame(clients_["fault"], R"({"action":"search","message_id":10})");
  ASSERT_EQ(link->sent.size(), 1u);
  EXPECT_THAT(link->sent[0], ::testing::HasSubstr("_M_range_check"));
}

// parse_message yields the whole frame; the action reads the members it knows and ignores
// "action", "message_id" and "extra".
TEST_F(HubTest, RequestDecodesTheActionsRecord) {
  struct Record {
    std::string name;
    int count = 0;
  };
  RegisterConsoleAction("container", [](Request& r) {
    auto value = r.parse_message();
    Record record;
    record.name = value.value("name", "");
    record.count = value.value("count", 0);
    r.ReplyWithData(json{{"name", record.name}, {"count", record.count}});
  });
  auto link = connect("d");
  hub().handle_frame(clients_["d"], R"({"action":"container","message_id":1,"name":"t1","count":3,"extra":true})");
  EXPECT_THAT(link->sent, ElementsAre(R"({"data":{"count":3,"name":"t1"},"message_id":1,"status":"success"})"));
}

// Copying or printing a parsed value recurses once per level: the hub
// decodes a frame of any depth without recursion, an action reading a frame
// nested past the limit gets an error instead of the value, and a message
// identifier of the wrong type is not printed when it is an array or object.
TEST_F(HubTest, DeeplyNestedFramesAreAnsweredAndEndNothing) {
  RegisterConsoleAction("container", [](Request& r) {
    // The top-level object has three members (action, message_id and x), hence "members":3 in the
    // replies that succeed.
    json copy = r.parse_message();  // copies every level
    r.ReplyWithData(json{{"members", copy.size()}});
  });
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const size_t deep = 400000;  // overflows the stack when copied or printed
  const std::string head = R"({"action":"container","message_id":)";
  // After head come the 6 bytes of `2,"x":`, so this is the 0-based byte of the kMaxJsonDepth-th
  // '['; counting the outer object, that bracket opens level kMaxJsonDepth + 1. Case 3 stops at
  // the same byte, since decoding ends at the first level past the limit.
  const std::string too_deep =
      "invalid JSON at byte " + std::to_string(head.size() + 6 + kMaxJsonDepth - 1) + ": exceeded max depth";
  struct Case {
    std::string frame;
    std::vector<std::string> replies;
  };
  const std::vector<Case> cases = {
      {head + R"(1,"x":)" + nested(kMaxJsonDepth - 1) + "}",
       {R"({"data":{"members":3},"message_id":1,"status":"success"})"}},
      {head + R"(2,"x":)" + nested(kMaxJsonDepth) + "}",
       {R"({"message":")" + too_deep + R"(","message_id":2,"status":"error"})"}},
      {head + R"(3,"x":)" + nested(deep) + "}",
       {R"({"message":")" + too_deep + R"(","message_id":3,"status":"error"})"}},
      {R"({"action":"nothing","message_id":4,"x":)" + nested(deep) + "}",
       {R"({"message":"Unhandled request","message_id":4,"status":"error"})"}},
      {R"({"action":"ping","message_id":)" + nested(deep) + "}", {}},
      // Brackets inside texts are not levels.
      {head + R"(5,"x":")" + std::string(deep, '[') + "\"}",
       {R"({"data":{"members":3},"message_id":5,"status":"success"})"}},
  };
  // Debug logging writes each frame to stderr, which is captured so the type error for message_id
  // [[1]] can be checked.
  log::debug = true;
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    auto link = connect("n");
    hub().handle_frame(clients_["n"], c.frame);
    EXPECT_EQ(link->sent, c.replies) << c.frame.substr(0, 60);
    hub().close(clients_["n"]);
  }
  auto link = connect("m");
  hub().handle_frame(clients_["m"], R"({"action":"ping","message_id":[[1]]})");
  std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(link->sent.empty());
  EXPECT_THAT(lines, ::testing::HasSubstr("json: cannot unmarshal array into the field \"message_id\" of type int64"));
}

// The bytes are not valid UTF-8, so the message cannot be encoded and nothing reaches the link.
TEST_F(HubTest, UnencodableMessagesAreDropped) {
  auto link = connect("u");
  SendTo(*clients_["u"], json{{"bad", std::string("\xff\xfe")}});
  EXPECT_THAT(link->sent, IsEmpty());
}

// The link gets the secret unchanged, while the line it logs carries the mask.
TEST_F(HubTest, SecretReplyDataIsMaskedInTheDebugLine) {
  log::debug = true;
  RegisterConsoleAction("reset-password", [](Request& r) { r.ReplyWithSecretData("S3cret!"); });
  auto link = connect("r");
  hub().handle_frame(clients_["r"], R"({"action":"reset-password","message_id":2})");
  ASSERT_EQ(link->sent.size(), 1u);
  EXPECT_EQ(link->sent[0], R"({"data":"S3cret!","message_id":2,"status":"success"})");
  EXPECT_EQ(link->logged[0], R"({"data":"********","message_id":2,"status":"success"})");
}

// Registration is limited to names in the table; a name in the table with no registered handler is
// found as null.
TEST(ConsoleActionTable, HoldsTheFiftySevenActions) {
  EXPECT_EQ(console_action_names().size(), 57u);
  std::set<std::string_view> distinct(console_action_names().begin(), console_action_names().end());
  EXPECT_EQ(distinct.size(), 57u);
  EXPECT_THROW(RegisterConsoleAction("no-such-action", [](Request&) {}), WrappedError);
  EXPECT_EQ(FindConsoleAction("ping"), nullptr);
}

// Member names match regardless of case and after escapes are decoded; any value of a secret
// member (object, array, number) becomes the quoted mask, and "keys" is not treated as "key".
TEST(Masking, SecretsAreMaskedAtAnyDepthInAnyCase) {
  struct Case {
    std::string frame;
    std::string masked;
  };
  const std::vector<Case> cases = {
      {R"({"action":"authenticate","username":"admin","password":"hunter2"})",
       R"({"action":"authenticate","username":"admin","password":"********"})"},
      {R"({"PASSWORD":"a","Token":"b","nOnCe":"c","Session_ID":"d"})",
       R"({"PASSWORD":"********","Token":"********","nOnCe":"********","Session_ID":"********"})"},
      {R"({"a":{"b":[{"key":"k1"},{"client_secret":"cs","shared_secret":"ss"}]}})",
       R"({"a":{"b":[{"key":"********"},{"client_secret":"********","shared_secret":"********"}]}})"},
      {R"({"session":{"id":"x"},"code":12345,"keys":["not secret"]})",
       R"({"session":"********","code":"********","keys":["not secret"]})"},
      {R"([{"Password":"p"}])", R"([{"Password":"********"}])"},
      {R"({"pass\u0077ord":"p"})", R"({"password":"********"})"},
      {R"({"action":"ping","message_id":1})", R"({"action":"ping","message_id":1})"},
      {R"({"action":"check-strength","message_id":3,"string":"Candidate1"})",
       R"({"action":"check-strength","message_id":3,"string":"********"})"},
      {R"({"x":[[[{"token":[{"a":[1,2]}],"n":[1.5,null,true]}]],{}]})",
       R"({"x":[[[{"token":"********","n":[1.5,null,true]}]],{}]})"},
      // Not JSON: the quoted pairs that can be found are masked all the same.
      {R"({"password":"hunter2", broken)", R"({"password":"********", broken)"},
      {R"({"Token": 123, "x")", R"({"Token": "********", "x")"},
      {R"(plain text)", R"(plain text)"},
  };
  for (const auto& c : cases) EXPECT_EQ(masked_frame_text(c.frame), c.masked) << c.frame;
  // The second argument names one more member to mask, as is done for secret reply data.
  EXPECT_EQ(masked_frame_text(R"({"data":"newpass","message_id":1})", "data"), R"({"data":"********","message_id":1})");
}

TEST(Masking, AnyDepthOfNestingIsMaskedWithoutRecursion) {
  std::string head = R"({"action":"x","x":)";
  std::string nested = std::string(10'000, '[') + R"({"password":"p"})" + std::string(10'000, ']');
  std::string masked = std::string(10'000, '[') + R"({"password":"********"})" + std::string(10'000, ']');
  EXPECT_EQ(masked_frame_text(head + nested + "}"), head + masked + "}");
  // A million levels: the first part shown is 65,518 levels deep.
  std::string deep = head + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
  // The length counts the 18 bytes of head, the 2,000,000 brackets and the closing brace:
  // 2,000,019.
  EXPECT_EQ(masked_frame_text(deep),
            head + std::string(max_logged_frame_bytes - head.size(), '[') + "... (2000019 bytes in all)");
}

TEST(Masking, ALongFrameShowsItsFirstPartMaskedAndItsLength) {
  const size_t part = max_logged_frame_bytes;
  // Filler that puts what follows it at `at` bytes from the frame's start.
  auto upto = [](const std::string& text, size_t at) { return text + std::string(at - text.size(), ' '); };
  std::string pad(part, 'x');
  struct Case {
    std::string frame;
    std::string shown;  // without the length
    std::string secret_member;
  };
  const std::vector<Case> cases = {
      // The value the part cuts off is left out.
      {R"({"action":"x","password":"hunter2","pad":")" + pad + R"("})", R"({"action":"x","password":"********","pad":)",
       ""},
      // A secret cut in two, in a member and in a masked object; the top-level secret member.
      {upto(R"({"action":"x",)", part - 12) + R"("token":"SECRET-SECRET"})", R"({"action":"x","token":)", ""},
      {upto(R"({"action":"x",)", part - 15) + R"("key":{"a":["SECRET-SECRET"]}})", R"({"action":"x","key":"********")",
       ""},
      {R"({"action":"x","data":"SECRET","pad":")" + pad + R"("})", R"({"action":"x","data":"********","pad":)", "data"},
      // Not JSON before the cut: masked by pattern.
      {R"({"action":"x","password":"SECRET", broken ")" + pad + "\"}",
       R"({"action":"x","password":"********", broken ")" + pad.substr(0, part - 43), ""},
  };
  for (const auto& c : cases) {
    std::string shown = masked_frame_text(c.frame, c.secret_member);
    EXPECT_EQ(shown, c.shown + "... (" + std::to_string(c.frame.size()) + " bytes in all)") << c.frame.substr(0, 60);
    // No part of any secret may appear in what is shown, cut or not.
    EXPECT_EQ(shown.find("SECRET"), std::string::npos) << shown.substr(0, 200);
  }
}

TEST(Routing, UpgradeTestAndClientAddress) {
  struct Case {
    std::string connection, upgrade;
    bool console;
  };
  const std::vector<Case> cases = {
      {"Upgrade", "websocket", true}, {"keep-alive, Upgrade", "WebSocket", true},
      {"UPGRADE", "WEBSOCKET", true}, {"keep-alive, Upgrade", "", false},
      {"", "websocket", false},       {"keep-alive", "websocket", false},
  };
  // Both headers are matched without regard to case, and "Upgrade" may be one token of a list; an
  // empty field leaves that header unset.
  for (const auto& c : cases) {
    HttpRequest request;
    if (!c.connection.empty()) request.set("connection", c.connection);
    if (!c.upgrade.empty()) request.set("UPGRADE", c.upgrade);
    EXPECT_EQ(is_console_upgrade(request), c.console) << c.connection << " / " << c.upgrade;
  }

  HttpRequest forwarded;
  forwarded.set("X-Forwarded-For", "192.0.2.1, 198.51.100.2");
  // When the second argument is true, the whole header is returned as it is, list included.
  EXPECT_EQ(forwarded_address(forwarded, true, "127.0.0.1"), "192.0.2.1, 198.51.100.2");
  // Only the local front web server may name the client.
  EXPECT_EQ(forwarded_address(forwarded, false, "10.199.0.5"), "10.199.0.5");
  HttpRequest plain;
  EXPECT_EQ(forwarded_address(plain, true, "127.0.0.1"), "127.0.0.1");
  HttpRequest empty;
  empty.set("X-Forwarded-For", "");
  // An empty header counts as absent, and the peer address is returned exactly as given, port
  // included.
  EXPECT_EQ(forwarded_address(empty, true, "127.0.0.1:5000"), "127.0.0.1:5000");
}

}  // namespace
}  // namespace vo
