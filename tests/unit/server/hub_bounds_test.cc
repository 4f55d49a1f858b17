// What one connection, one address and all of a listener's connections may
// hold, over the network with bounds small enough for a unit test: the
// connections of one address and in all whatever their login state, the
// unwritten bytes of a console connection that reads slowly or not at all,
// the request bodies held at once, and the idle time of a kept-alive
// connection.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "server/hub.h"
#include "server/network_console.h"

namespace vo {
namespace {

using namespace std::chrono_literals;
using testing::Console;
using testing::Plain;
using testing::register_login;
using testing::register_ping;
using testing::net::ip::tcp;
namespace net = testing::net;

std::string post_head(size_t length) {
  return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Waits until the hub holds `count` console connections, at most `wait`.
bool clients_reach(size_t count, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (hub().client_count() != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(HubBounds, TheConnectionsOfOneAddressAndInAllAreBoundedWhateverTheirLogin) {
  register_ping();
  register_login();
  struct Case {
    const char* name;
    size_t per_address, in_all;
  };
  for (Case c : {Case{"one address", 4, 0}, Case{"in all", 0, 4}}) {
    SCOPED_TRACE(c.name);
    ListenerLimits limits = LimitsOf(ListenerKind::kTenants);
    limits.unbound_per_address = 2;
    limits.per_address = c.per_address;
    limits.connections = c.in_all;
    uint16_t port = hub().Open("127.0.0.1:0", limits);
    std::vector<std::unique_ptr<Console>> logged_in;
    for (int i = 0; i < 4; ++i) {
      logged_in.push_back(std::make_unique<Console>(port));
      logged_in.back()->login();
    }
    // Logged in, they hold no place without a session, but their places among
    // all connections are taken.
    Plain past(port);
    EXPECT_TRUE(past.closed_within(1s));
    logged_in[1]->send(testing::ping(5));
    EXPECT_EQ(logged_in[1]->reply(), R"({"message_id":5,"status":"success"})");
    // A closed connection gives its place back.
    logged_in.pop_back();
    ASSERT_TRUE(clients_reach(3, 2s));
    Plain again(port);
    EXPECT_FALSE(again.closed_within(300ms));
    again.send(post_head(2) + "{}");
    EXPECT_EQ(again.status(), 200);
    logged_in.clear();
    hub().Stop();
  }
  ClearConsoleActions();
}

ListenerLimits unwritten_limits() {
  ListenerLimits limits = LimitsOf(ListenerKind::kLocal);
  limits.unwritten_bytes = 1u << 20;
  limits.unwritten_hard_bytes = 4u << 20;
  limits.unwritten_stall_time = 1s;
  return limits;
}

// "images" replies with data of 512 KiB and counts its runs.
std::atomic<int> big_runs = 0;
void register_big() {
  RegisterConsoleAction("images", [](Request& request) {
    ++big_runs;
    request.ReplyWithData(json(std::string(512u << 10, 'x')));
  });
}

std::string big(int message_id) { return R"({"action":"images","message_id":)" + std::to_string(message_id) + "}"; }

// A console whose socket takes little before the hub's writes stop: the
// kernel's buffers on both sides hold a few megabytes at most.
std::unique_ptr<Console> small_buffered_console(uint16_t port) {
  auto console = std::make_unique<Console>(port, 16 << 10);
  console->login();
  return console;
}

TEST(HubBounds, AConsoleThatNeverReadsHasItsRequestsPausedAndIsClosedWhenNothingMoves) {
  register_login();
  register_big();
  uint16_t port = hub().Open("127.0.0.1:0", unwritten_limits());
  auto other = small_buffered_console(port);
  auto sink = small_buffered_console(port);
  ASSERT_TRUE(clients_reach(2, 2s));
  big_runs = 0;
  // 400 requests of 512 KiB replies: 200 MiB if they all ran.
  for (int i = 1; i <= 400; ++i) sink->send(big(i));
  // Closed once nothing has been written for the stall time, without a read;
  // the requests read before the reading paused still run first.
  EXPECT_TRUE(clients_reach(1, 60s));
  std::this_thread::sleep_for(200ms);
  // What the kernel's buffers took and the bound, then the requests read
  // before reading paused (at most 64): far from all of them.
  EXPECT_LT(big_runs, 120);
  // The other connection was served throughout.
  other->send(big(7));
  EXPECT_NE(other->reply().find(R"("message_id":7)"), std::string::npos);
  hub().Stop();
  ClearConsoleActions();
}

TEST(HubBounds, ASlowReaderThatKeepsReadingIsNeverClosed) {
  register_login();
  register_big();
  uint16_t port = hub().Open("127.0.0.1:0", unwritten_limits());
  auto slow = small_buffered_console(port);
  const int count = 24;  // 12 MiB of replies: twelve times the bound
  for (int i = 1; i <= count; ++i) slow->send(big(i));
  std::this_thread::sleep_for(300ms);
  // One reply every 150 ms: the hub's writes go on, slowly, far past the
  // stall time in all.
  for (int i = 1; i <= count; ++i) {
    std::string reply = slow->reply();
    ASSERT_NE(reply.find(R"("message_id":)" + std::to_string(i) + ","), std::string::npos) << i;
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_EQ(hub().client_count(), 1u);
  hub().Stop();
  ClearConsoleActions();
}

TEST(HubBounds, MessagesPastTheHardBoundCloseAConnectionThatDoesNotRead) {
  register_login();
  // One request that sends a reply and then pushes, 512 KiB each: the
  // requests' pause does not hold back what a request sends.
  RegisterConsoleAction("apps", [](Request& request) {
    for (int i = 0; i < 40; ++i) request.Reply(json{{"event", "x"}, {"data", std::string(512u << 10, 'x')}});
    request.ReplyWithSuccess();
  });
  ListenerLimits limits = unwritten_limits();
  limits.unwritten_stall_time = 60s;
  uint16_t port = hub().Open("127.0.0.1:0", limits);
  auto sink = small_buffered_console(port);
  ASSERT_TRUE(clients_reach(1, 2s));
  sink->send(R"({"action":"apps","message_id":1})");
  // Closed long before the stall time.
  EXPECT_TRUE(clients_reach(0, 30s));
  hub().Stop();
  ClearConsoleActions();
}

TEST(HubBounds, LargeBodiesPastTheBudgetGet503AndSmallOnesAreAlwaysAdmitted) {
  ListenerLimits limits = LimitsOf(ListenerKind::kLocal);
  limits.buffered_body_bytes = 3u << 20;
  limits.admitted_body_bytes = 1u << 20;
  uint16_t port = hub().Open("127.0.0.1:0", limits);
  const size_t large = 2u << 20;
  // Two large bodies under way: 4 MiB counted, past the budget of 3 MiB only
  // by the second, which is refused; a third is refused from its header.
  Plain first(port);
  first.send(post_head(large) + "{");
  std::this_thread::sleep_for(100ms);
  Plain second(port);
  second.send(post_head(large) + "{");
  EXPECT_EQ(second.status(), 503);
  Plain chunked(port);
  chunked.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n{");
  EXPECT_EQ(chunked.status(), 503);
  // A body of at most 1 MiB is admitted whatever the budget holds.
  Plain small(port);
  std::string body = "{\"pad\":\"" + std::string((1u << 20) - 10, 'x') + "\"}";
  small.send(post_head(body.size()) + body);
  EXPECT_EQ(small.status(), 200);
  // A body finished gives its bytes back once answered.
  first.send(std::string(large - 1, ' '));
  EXPECT_EQ(first.status(), 200);
  Plain later(port);
  later.send(post_head(large) + "{" + std::string(large - 1, ' '));
  EXPECT_EQ(later.status(), 200);
  hub().Stop();
}

TEST(HubBounds, TheLocalListenerCountsARequestsTimeFromItsFirstByte) {
  struct Case {
    const char* name;
    ListenerKind kind;
    bool idle_kept;
  };
  for (Case c : {Case{"local", ListenerKind::kLocal, true}, Case{"tenants", ListenerKind::kTenants, false}}) {
    SCOPED_TRACE(c.name);
    ListenerLimits limits = LimitsOf(c.kind);
    limits.request_time = 300ms;
    if (c.kind == ListenerKind::kLocal) limits.idle_time = 5s;
    uint16_t port = hub().Open("127.0.0.1:0", limits);
    Plain kept(port);
    kept.send(post_head(2) + "{}");
    EXPECT_EQ(kept.status(), 200);
    std::this_thread::sleep_for(700ms);
    if (!c.idle_kept) {
      EXPECT_TRUE(kept.closed_within(100ms));
      hub().Stop();
      continue;
    }
    // Idle past the request time, then served; a request begun but not
    // finished still ends the connection in the request time.
    kept.send(post_head(2) + "{}");
    EXPECT_EQ(kept.status(), 200);
    std::this_thread::sleep_for(700ms);
    kept.send("POST / HTTP/1.1\r\nHost: x\r\n");
    EXPECT_TRUE(kept.closed_within(1s));
    hub().Stop();
  }
}

}  // namespace
}  // namespace vo
