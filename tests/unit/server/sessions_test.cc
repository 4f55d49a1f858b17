// Sessions: identifiers, expiry under the idle timeout, renewal only by the
// resume, pruning above 100 sessions, logout, and the connection's user.
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "kit/seeded_store.h"
#include "kit/swap.h"
#include "server/sessions.h"
#include "store/events.h"
#include "store/users.h"

namespace vo {
namespace {

using std::chrono::minutes;

// A client link whose Send and Close do nothing, so a Client can be built in a test without any
// network.
class NullLink : public ClientLink {
 public:
  void Send(std::string, std::string) override {}
  void Close() override {}
};

class SessionsTest : public testing::SeededStore {
 protected:
  void SetUp() override {
    SeededStore::SetUp();
    InstallSessions();
    // 24 * 365 * 50 hours is about fifty years on the session clock, which leaves room to subtract
    // the idle spans and the hour the tests step back.
    now = SessionTime(std::chrono::hours(24 * 365 * 50));
    // The lambda reads `now` at each call, so a test moves the session clock just by assigning to
    // `now`.
    SetSessionClock([this] { return now; });
    records_.emplace(true);
  }
  void TearDown() override {
    // Torn down in the reverse order of SetUp, the clock hook last before the store.
    records_.reset();
    SetSessionClock(nullptr);
    SeededStore::TearDown();
  }

  // A session put into the map as a login would, last renewed `idle` ago.
  std::string add(const std::string& user_id, Role role = 0, SessionTime::duration idle = {}) {
    std::string id;
    db->begin([&](Tx& tx) {
      Session s;
      s.id = id = make_session_id(tx);
      s.user_id = user_id;
      s.role = role;
      // Only a session without a user gets the "radius-user" names, which TheConnectionsUser and
      // the logout tests read back.
      s.username = s.displayname = user_id.empty() ? "radius-user" : "";
      // Both times are `now - idle`; with idle 29 minutes under a 30-minute timeout the session
      // has one minute left.
      s.created = s.accessed = now - idle;
      put_session(tx, s);
    });
    return id;
  }
  // Counts the sessions in the store's map inside a transaction, so the pruning tests see what
  // prune_sessions left.
  size_t map_size() {
    size_t n = 0;
    db->begin([&](Tx& tx) { n = tx.db().sessions.size(); });
    return n;
  }
  std::shared_ptr<Client> client(const std::string& session_id = "") {
    auto c = std::make_shared<Client>("c", "192.0.2.9", std::make_shared<NullLink>());
    c->session_id = session_id;
    return c;
  }
  std::string structured() { return records_->text(); }
  std::string admin_id() { return UserWithUsername("admin")->id; }

  SessionTime now;

 private:
  std::optional<testing::Capture> records_;
  // InstallSessions replaces both; they come back when the test ends.
  testing::ScopedSwap<ClientSessions*> keep_sessions_{client_sessions};
  testing::ScopedSwap<Duration> keep_timeout_{session_idle_timeout};
};

TEST_F(SessionsTest, IdentifiersAre32HexDigitsAndDistinct) {
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    std::string id = add("");
    ASSERT_EQ(id.size(), 32u);
    // Each identifier must be 32 lowercase hex digits, and the set of 200 must hold 200, so no two
    // repeat.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);
}

TEST_F(SessionsTest, ExpiryAtTheIdleTimeout) {
  struct Case {
    Duration timeout;
    SessionTime::duration idle;
    bool valid;
  };
  for (const Case& c :
       {Case{minutes(30), minutes(29), true}, Case{minutes(30), minutes(30), false},
        Case{minutes(30), minutes(30) - std::chrono::nanoseconds(1000), true}, Case{minutes(5), minutes(6), false},
        Case{minutes(0), {}, false}, Case{minutes(-3), {}, false}}) {
    // A session exactly at the timeout is expired (30 of 30), 1000 ns under it is valid, and a
    // zero or negative timeout expires even one with no idle time.
    session_idle_timeout = c.timeout;
    std::string id = add("", 1, c.idle);
    EXPECT_EQ(GetSession(id).has_value(), c.valid) << c.timeout.count() << " " << c.idle.count();
    EXPECT_EQ(LoginSession(id).has_value(), c.valid);
  }
}

TEST_F(SessionsTest, OnlyTheResumeRenews) {
  std::string id = add(admin_id(), 0, minutes(29));
  auto c = client(id);
  // Resolving the user and asking whether it is logged in do not renew.
  EXPECT_EQ(c->User().role, 1);
  EXPECT_TRUE(c->Authenticated());
  EXPECT_TRUE(GetSession(id).has_value());
  // One minute on, the session is idle 30 of 30 minutes, so the earlier User() and Authenticated()
  // calls did not renew it.
  now += minutes(1);
  EXPECT_FALSE(GetSession(id).has_value());
  EXPECT_FALSE(c->Authenticated());
  EXPECT_EQ(c->User().role, 0);

  std::string renewed = add(admin_id(), 0, minutes(29));
  auto s = LoginSession(renewed);
  ASSERT_TRUE(s);
  // LoginSession moves `accessed` to `now`, so 29 minutes later the session is still valid
  // although it was made 58 minutes before.
  EXPECT_EQ(s->accessed, now);
  now += minutes(29);
  EXPECT_TRUE(GetSession(renewed).has_value());
}

TEST_F(SessionsTest, PruningStartsAbove100Sessions) {
  // 100 expired sessions plus one fresh make 101, one above the limit, so the pruning runs.
  for (int i = 0; i < 100; ++i) add("", 1, minutes(60));
  std::string fresh = add("", 1);
  // 101 sessions: every expired one goes, the valid one stays.
  db->begin([&](Tx& tx) { prune_sessions(tx, now); });
  EXPECT_EQ(map_size(), 1u);
  EXPECT_TRUE(GetSession(fresh).has_value());

  // 99 expired plus the fresh one make exactly 100, at which the pruning leaves all of them.
  for (int i = 0; i < 99; ++i) add("", 1, minutes(60));
  ASSERT_EQ(map_size(), 100u);
  // Exactly 100 (99 of them expired) are never pruned.
  db->begin([&](Tx& tx) { prune_sessions(tx, now); });
  EXPECT_EQ(map_size(), 100u);
  EXPECT_FALSE(LoginSession("unknown").has_value());
  EXPECT_EQ(map_size(), 100u);
  add("", 1, minutes(60));
  // The added session makes 101; the resume of an unknown identifier then prunes the 100 expired,
  // leaving only the fresh one.
  EXPECT_FALSE(LoginSession("unknown").has_value());  // the resume prunes at 101
  EXPECT_EQ(map_size(), 1u);
}

// The pruning reads every session only when one may be expired; what it
// removes stays exactly the expired ones, also when the clock went back
// between a session's login or renewal and the pruning.
TEST_F(SessionsTest, PruningRemovesExactlyTheExpiredWhateverTheClockDid) {
  SessionTime start = now;
  std::vector<std::string> fresh;
  for (int i = 0; i < 101; ++i) fresh.push_back(add("", 1));
  db->begin([&](Tx& tx) { prune_sessions(tx, now); });
  EXPECT_EQ(map_size(), 101u);

  // A login while the clock stood an hour back, then the clock forward again.
  now = start - minutes(60);
  // Made at start minus 60 minutes; at start plus 10 it is idle 70 minutes, so the pruning removes
  // it and 101 remain.
  std::string early = add("", 1);
  now = start + minutes(10);
  db->begin([&](Tx& tx) { prune_sessions(tx, now); });
  EXPECT_EQ(map_size(), 101u);
  EXPECT_FALSE(GetSession(early).has_value());

  // A renewal while the clock stood back keeps that older time.
  now = start - minutes(50);
  // Renewed at start minus 50; at start plus 25 it is idle 75 minutes and goes, while fresh[1]
  // (idle 25) stays.
  ASSERT_TRUE(LoginSession(fresh[0]).has_value());
  now = start + minutes(25);
  db->begin([&](Tx& tx) { prune_sessions(tx, now); });
  EXPECT_EQ(map_size(), 100u);
  EXPECT_FALSE(GetSession(fresh[0]).has_value());
  EXPECT_TRUE(GetSession(fresh[1]).has_value());

  // Past the idle timeout of all of them, one pruning removes every one.
  add("", 1);
  // At start plus 31 the 100 sessions from start are idle 31 minutes and go, the one added at
  // start plus 25 stays.
  now = start + minutes(31);
  db->begin([&](Tx& tx) { prune_sessions(tx, now); });
  EXPECT_EQ(map_size(), 1u);
}

TEST_F(SessionsTest, TheConnectionsUser) {
  auto nobody = client();
  EXPECT_FALSE(nobody->Authenticated());
  EXPECT_EQ(nobody->User().role, 0);

  std::string radius = add("", 1);
  // A session without a user yields a user built from the session itself, with its role and names
  // and marked auto-created.
  User transient = ConnectionUser(*client(radius));
  EXPECT_EQ(transient.id, "");
  EXPECT_EQ(transient.role, 1);
  EXPECT_EQ(transient.username, "radius-user");
  EXPECT_EQ(transient.displayname, "radius-user");
  EXPECT_TRUE(transient.is_auto_created);

  User reseller;
  reseller.role = kRoleReseller;
  reseller.username = "rs";
  reseller.displayname = "Reseller One";
  reseller.company_name = "Co";
  std::string reseller_id = CreateUser(reseller, "pw");
  auto bound = client(add(reseller_id));
  EXPECT_EQ(bound->User().id, reseller_id);
  EXPECT_EQ(ConnectionUser(*bound).displayname, "Reseller One");
  // With the user deleted the binding still counts as logged in, but User() resolves to an empty
  // user of role 0.
  DeleteUser(reseller_id);
  EXPECT_TRUE(bound->Authenticated());
  EXPECT_EQ(bound->User().role, 0);
  EXPECT_EQ(bound->User().id, "");
}

TEST_F(SessionsTest, LogoutEndsTheSessionForEveryConnection) {
  std::string id = add(admin_id());
  auto first = client(id);
  auto second = client(id);
  // Logout clears only this connection's binding; the second keeps the identifier, yet the session
  // behind it is gone.
  first->Logout();
  EXPECT_EQ(first->session_id, "");
  EXPECT_EQ(second->session_id, id);
  EXPECT_FALSE(second->Authenticated());
  EXPECT_EQ(second->User().role, 0);
  auto events = ListAllEvents(10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "client-logged-out");
  EXPECT_EQ(events[0].username, "admin");
  EXPECT_EQ(events[0].remote_address, "192.0.2.9");
  std::string log_text = structured();
  EXPECT_NE(log_text.find(R"("category":"SECURITY","event":"logout","user":"admin","host":"192.0.2.9")"),
            std::string::npos)
      << log_text;
  // The session identifier never appears in the structured records.
  EXPECT_EQ(log_text.find(id), std::string::npos);
}

TEST_F(SessionsTest, LogoutWithoutBindingWritesNothingAndAnExpiredOneIsStillEnded) {
  client()->Logout();
  EXPECT_TRUE(ListAllEvents(10).empty());
  EXPECT_EQ(structured(), "");

  // Idle 90 minutes it is already expired, yet logout still records the event and removes it from
  // the map.
  std::string expired = add("", 1, minutes(90));
  auto c = client(expired);
  EXPECT_FALSE(c->Authenticated());
  c->Logout();
  auto events = ListAllEvents(10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].username, "radius-user");
  EXPECT_EQ(map_size(), 0u);
}

TEST_F(SessionsTest, AFailedLogoutKeepsSessionAndBinding) {
  std::string id = add(admin_id());
  auto c = client(id);
  // With the events table gone the logout cannot record its event, so it throws and keeps both the
  // session and the binding.
  sql("drop table events");
  EXPECT_THROW(c->Logout(), WrappedError);
  EXPECT_EQ(c->session_id, id);
  EXPECT_TRUE(GetSession(id).has_value());
}

TEST(SessionTimeoutFromSetting, DecimalMinutesOrTheCurrentTimeout) {
  using std::chrono::minutes;
  const Duration current = minutes(30);
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"45", minutes(45)}, {"0", minutes(0)},
      {"+5", minutes(5)},  {"-5", minutes(-5)},
      {"abc", current},    {"", current},
      {"10m", current},    {" 5", current},
      {"1.5", current},    {"+-5", current},
      {"+", current},      {"99999999999999999999", minutes(std::numeric_limits<int64_t>::max() / 60000000000LL)},
  };
  // Only digits with one optional sign are read; anything else keeps `current`, and a number too
  // large gives the largest whole count of minutes whose count of 60000000000 units still fits in
  // int64.
  for (const auto& c : cases) EXPECT_EQ(SessionTimeoutFromSetting(c.text, current), c.want) << c.text;
}

}  // namespace
}  // namespace vo
