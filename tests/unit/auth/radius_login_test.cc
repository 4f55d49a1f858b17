// The "radius" login method over a fake transport: the servers in order, the
// records of errors, rejects and accepts, the System Owner session, the auto
// mode, and that no store lock is held while a server is asked.
#include <openssl/evp.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/login.h"
#include "auth/radius.h"
#include "auth_fixture.h"
#include "kit/kit.h"
#include "store/events.h"
#include "store/radius_servers.h"
#include "store/settings.h"

namespace vo {
namespace {

using testing::AuthTest;
using testing::FailNth;
using testing::Faulty;
using testing::ScopedSwap;

// Answers by address: "accept", "reject", "pap-only" (accepts PAP, rejects
// CHAP) or an error text. Each answer is a reply signed under the secret
// "s3cret", as a server would sign it.
class FakeRadius : public Radius {
 public:
  // Keyed by the address after the default port is added, so a server given as "r1" is looked up
  // as "r1:1812"; an address missing from the map reads as the empty answer, which counts as an
  // error text.
  std::map<std::string, std::string> answers;
  // One entry per call, so a server tried by CHAP and then by PAP appears twice in a row.
  std::vector<std::string> asked;    // the address of every exchange
  std::vector<std::string> packets;  // what was sent
  // Stays true only if every call in the test could read the server list from another thread
  // within two seconds.
  bool store_free_during_every_exchange = true;

  // Records the call, checks the limits the login code passes, answers by address, and offers
  // `take` a forged reply before the signed one to check that `take` accepts only the matching
  // reply.
  std::pair<std::string, Error> Exchange(const std::string& address, const std::string& request,
                                         const ExchangeLimits& limits,
                                         const std::function<bool(std::string_view)>& take) override {
    asked.push_back(address);
    packets.push_back(request);
    EXPECT_EQ(limits.total, std::chrono::seconds(5));
    EXPECT_EQ(limits.resend, std::chrono::seconds(1));
    EXPECT_EQ(limits.max_refused, 10);
    // Reading the server list needs the store; if the login code held a store lock across the
    // exchange, this read would block and the two-second wait below would run out.
    auto other = std::async(std::launch::async, [] { return RadiusServers().size(); });
    if (other.wait_for(std::chrono::seconds(2)) != std::future_status::ready) store_free_during_every_exchange = false;
    // operator[] inserts an empty answer for an unknown address, which then falls through to the
    // error branch with an empty message.
    const std::string& answer = answers[address];
    // "pap-only" is judged by the packet itself: a request carrying CHAP-Password is rejected and
    // one without it is accepted.
    bool chap = has_attribute(request, radius_attribute::kChapPassword);
    uint8_t code = 3;  // Access-Reject
    if (answer == "accept" || (answer == "pap-only" && !chap))
      code = radius_code::kAccessAccept;
    else if (answer != "reject" && answer != "pap-only")
      return {"", NewError("%s", answer)};
    // Only Accept and Reject reach here; error answers returned above with an empty reply and no
    // packet offered to `take`.
    std::string reply = signed_reply(request, code);
    // A forged copy under another identifier comes first and is refused.
    std::string forged = reply;
    // Bumping the identifier octet makes a reply that no longer matches the request, so `take`
    // must refuse it.
    forged[1] = static_cast<char>(forged[1] + 1);
    EXPECT_FALSE(take(forged));
    EXPECT_TRUE(take(reply));
    return {reply, std::nullopt};
  }

  // Walks the attributes after the 20-octet header, jumping by each attribute's length octet; a
  // length below 2 stops the walk, since a length of 0 would never move `at` forward.
  static bool has_attribute(const std::string& packet, uint8_t type) {
    // For example, with a User-Name of "nemo" at offset 20 its length octet is 6, so the next
    // attribute is read at 26.
    for (size_t at = 20; at + 1 < packet.size(); at += static_cast<uint8_t>(packet[at + 1])) {
      if (static_cast<uint8_t>(packet[at]) == type) return true;
      if (static_cast<uint8_t>(packet[at + 1]) < 2) break;
    }
    return false;
  }

  // Builds an attribute-free reply: the code, the request's identifier, a two-octet length of 20,
  // then the request authenticator, which is replaced by MD5 over those 20 octets and the secret,
  // the Response Authenticator of RFC 2865.
  static std::string signed_reply(const std::string& request, uint8_t code) {
    std::string reply{static_cast<char>(code), request[1], 0, 20};
    reply += request.substr(4, 16);
    std::string input = reply + "s3cret";
    unsigned char digest[16];
    unsigned int size = 0;
    EVP_Digest(input.data(), input.size(), digest, &size, EVP_md5(), nullptr);
    reply.replace(4, 16, reinterpret_cast<const char*>(digest), 16);
    return reply;
  }
};

// Makes "radius" the only login method, so a failed RADIUS login is not rescued by another method.
class RadiusLoginTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    SetSetting("auth_first_method", "radius");
    SetSetting("auth_second_method", "");
    SetSetting("auth_third_method", "");
  }
  static RadiusServer server(const std::string& name, const std::string& address, const std::string& mode,
                             std::map<std::string, std::string> vsas = {}) {
    return RadiusServer{name, address, "s3cret", mode, std::move(vsas)};
  }
  FakeRadius fake;
  // Points the login code's `radius` at the fake for the life of each test.
  ScopedSwap<Radius*> swap_{radius, &fake};
};

TEST_F(RadiusLoginTest, TheFirstServerThatAcceptsGivesASystemOwnerSession) {
  // Servers two and three carry explicit ports; "r1" and "r4" get the default 1812.
  SetRadiusServers({server("one", "r1", "plain"), server("two", "down.example:1645", "chap"),
                    server("three", "r3:1812", "chap"), server("four", "r4", "plain")});
  // "r4" has no answer, but it is never asked because "r3" accepts first.
  fake.answers = {{"r1:1812", "reject"}, {"down.example:1645", "connection refused"}, {"r3:1812", "accept"}};
  auto s = LoginUser("carol", "pw", "10.3.3.3");
  ASSERT_TRUE(s);
  // The session has no stored user behind it; role 1 is the System Owner role named in the file
  // comment.
  EXPECT_EQ(s->user_id, "");
  EXPECT_EQ(s->role, 1);
  EXPECT_EQ(s->username, "carol");
  EXPECT_EQ(s->displayname, "carol");
  EXPECT_EQ(s->created, now);
  // The reject from r1 and the transport error from the second server both move on to the next
  // server, in list order.
  EXPECT_EQ(fake.asked, (std::vector<std::string>{"r1:1812", "down.example:1645", "r3:1812"}));
  EXPECT_TRUE(fake.store_free_during_every_exchange);
  // Only the transport error gives a warning record; the reject from r1 leaves none, and the
  // success record names the server that accepted.
  EXPECT_EQ(
      records_without_time(),
      (std::vector<std::string>{
          R"({"level":"WARN","msg":"RADIUS server down.example:1645 error: connection refused","category":"SECURITY","event":"login","user":"carol","host":"10.3.3.3"})",
          R"({"level":"INFO","msg":"","category":"SECURITY","event":"login","method":"radius","radius_server":"r3:1812","user":"carol","host":"10.3.3.3"})"}));
  auto events = ListAllEvents(10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "client-authenticated");
  EXPECT_EQ(events[0].username, "carol");
}

TEST_F(RadiusLoginTest, NoServerAcceptingWritesTheErrorRecord) {
  const std::string error =
      R"({"level":"ERROR","msg":"","category":"SECURITY","event":"login","method":"radius","user":"carol","host":"h"})";
  // Even with an empty server list the failure writes the same error record.
  EXPECT_FALSE(LoginUser("carol", "pw", "h"));  // no server at all
  SetRadiusServers({server("one", "r1", "plain")});
  fake.answers = {{"r1:1812", "reject"}};
  EXPECT_FALSE(LoginUser("carol", "pw", "h"));
  // Two failed logins give two identical error records and no stored event.
  EXPECT_EQ(records_without_time(), (std::vector<std::string>{error, error}));
  EXPECT_TRUE(ListAllEvents(10).empty());
}

TEST_F(RadiusLoginTest, AutoModeTriesChapThenPapWithoutWarnings) {
  // An empty authentication mode is the auto mode.
  SetRadiusServers({server("down", "r0", ""), server("pap", "r1", "")});
  fake.answers = {{"r0:1812", "timeout"}, {"r1:1812", "pap-only"}};
  ASSERT_TRUE(LoginUser("carol", "pw", "h"));
  // Each server is asked twice, first with CHAP and then with PAP; the timed-out r0 is retried by
  // PAP rather than skipped.
  EXPECT_EQ(fake.asked, (std::vector<std::string>{"r0:1812", "r0:1812", "r1:1812", "r1:1812"}));
  EXPECT_TRUE(FakeRadius::has_attribute(fake.packets[0], radius_attribute::kChapPassword));
  EXPECT_TRUE(FakeRadius::has_attribute(fake.packets[1], radius_attribute::kUserPassword));
  // In auto mode neither the timeout nor the CHAP reject becomes a warning record.
  for (const std::string& r : records_without_time()) EXPECT_EQ(r.find("WARN"), std::string::npos) << r;
}

TEST_F(RadiusLoginTest, AnAttributeThatCannotBeEncodedIsTheServersErrorAndNothingIsSent) {
  // The 250-octet value is one past the 249 a vendor attribute without a type can carry, and "9-1"
  // with an empty value has an invalid length; both servers fail before anything is sent.
  SetRadiusServers({server("long", "r1", "plain", {{"9", std::string(250, 'v')}}),
                    server("nested", "r2", "chap", {{"9-1", ""}}), server("ok", "r3", "plain", {{"9-1", "abc"}})});
  fake.answers = {{"r3:1812", "accept"}};
  ASSERT_TRUE(LoginUser("carol", "pw", "h"));
  EXPECT_EQ(fake.asked, (std::vector<std::string>{"r3:1812"}));
  auto all = records.records();
  // Two error records for r1 and r2 and then the success record for r3.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["msg"], "RADIUS server r1 error: value too long");
  EXPECT_EQ(all[1]["msg"], "RADIUS server r2 error: invalid value length");
  // The attribute went out last, after the user name and password.
  EXPECT_NE(fake.packets[0].find(std::string("\x1a\x0b\x00\x00\x00\x09\x01\x05"
                                             "abc",
                                             11)),
            std::string::npos);
}

TEST_F(RadiusLoginTest, ATransportFailureIsTheServersErrorAndTheNextIsAsked) {
  Faulty<Radius> faulty(&fake);
  ScopedSwap swap(radius, &faulty);
  // The first Exchange call fails before it reaches the fake, so the fake never records r1.
  FailNth(faulty, &Radius::Exchange, 1, "write udp r1:1812: network is unreachable");
  SetRadiusServers({server("one", "r1", "plain"), server("two", "r2", "plain")});
  fake.answers = {{"r1:1812", "accept"}, {"r2:1812", "accept"}};
  auto s = LoginUser("carol", "pw", "h");
  ASSERT_TRUE(s);
  // Only r2 reached the fake, although r1 was set to accept.
  EXPECT_EQ(fake.asked, (std::vector<std::string>{"r2:1812"}));
  auto all = records.records();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["msg"], "RADIUS server r1 error: write udp r1:1812: network is unreachable");
  EXPECT_EQ(all[1]["radius_server"], "r2");
}

TEST_F(RadiusLoginTest, NeitherPasswordNorSecretIsLogged) {
  SetRadiusServers({server("one", "r1", "plain"), server("two", "r2", "chap")});
  fake.answers = {{"r1:1812", "reject"}, {"r2:1812", "reject"}};
  EXPECT_FALSE(LoginUser("carol", "topsecretpw", "h"));
  // Both the structured records and the debug lines are searched, after one plain and one CHAP
  // attempt.
  for (const std::string& text : {records.text(), debug.text()}) {
    EXPECT_EQ(text.find("topsecretpw"), std::string::npos);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
  }
  // The plain request carries the password only in its hidden form, and the CHAP request not at
  // all.
  for (const std::string& packet : fake.packets) EXPECT_EQ(packet.find("topsecretpw"), std::string::npos);
}

}  // namespace
}  // namespace vo
