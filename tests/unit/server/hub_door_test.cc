// A listener's limits over the network, with time-outs short enough for a
// unit test: a request that does not arrive in time and a console connection
// that does not log in are closed, a logged-in one is not; one address holds
// a bounded count of connections without a session; a body past the limit
// gets 413; a request put off keeps its connection's order.
#include <chrono>
#include <future>
#include <string>
#include <thread>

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

ListenerLimits short_limits() {
  ListenerLimits limits = LimitsOf(ListenerKind::kTenants);
  limits.request_time = 300ms;
  limits.login_time = 300ms;
  limits.unbound_per_address = 3;
  return limits;
}

// A listener of short_limits whose time-outs outlast the test, so that only
// the count of connections without a session (3 per address) closes one;
// returns its port.
uint16_t open_counting_only() {
  ListenerLimits limits = short_limits();
  limits.request_time = 10s;
  limits.login_time = 10s;
  return hub().Open("127.0.0.1:0", limits);
}

TEST(HubDoor, RequestsAndConsolesWithoutLoginAreClosedInTimeLoggedInOnesAreNot) {
  register_ping();
  register_login();
  ListenerLimits limits = short_limits();
  limits.unbound_per_address = 0;
  uint16_t port = hub().Open("127.0.0.1:0", limits);
  Plain half_header(port);
  net::write(half_header.socket, net::buffer(std::string("POST / HTTP/1.1\r\nHost: x\r\nContent-Le")));
  Plain half_body(port);
  net::write(half_body.socket, net::buffer(std::string("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n{")));
  Console without_login(port);
  Console logged_in(port);
  logged_in.login();
  EXPECT_TRUE(half_header.closed_within(2s));
  EXPECT_TRUE(half_body.closed_within(2s));
  testing::beast::flat_buffer buffer;
  boost::system::error_code ec;
  without_login.ws.read(buffer, ec);
  EXPECT_TRUE(ec);
  std::this_thread::sleep_for(500ms);
  logged_in.send(testing::ping(2));
  EXPECT_EQ(logged_in.reply(), R"({"message_id":2,"status":"success"})");
  hub().Stop();
}

TEST(HubDoor, OneAddressHoldsABoundedCountOfConnectionsWithoutASession) {
  register_ping();
  register_login();
  uint16_t port = open_counting_only();
  // A logged-in connection holds no place.
  Console logged_in(port);
  logged_in.login();
  Plain first(port), second(port), third(port);
  EXPECT_FALSE(third.closed_within(300ms));
  Plain fourth(port);
  EXPECT_TRUE(fourth.closed_within(1s));
  // A place given back is free again.
  first.socket.close();
  std::this_thread::sleep_for(200ms);
  Plain again(port);
  EXPECT_FALSE(again.closed_within(300ms));
  hub().Stop();
}

// The login below replies and then keeps its worker until the test lets it
// end: what the client sees once it has the reply, whatever comes after.
TEST(HubDoor, ALoginsReplyComesAfterItsPlaceIsGivenBack) {
  std::promise<void> go_on;
  std::shared_future<void> let_end = go_on.get_future().share();
  RegisterConsoleAction("authenticate", [let_end](Request& request) {
    {
      std::unique_lock lock(request.client()->mutex);
      request.client()->session_id = "test-session";
    }
    request.ReplyWithSuccess();
    let_end.wait_for(10s);
  });
  uint16_t port = open_counting_only();
  Console logging_in(port);
  logging_in.login();
  Plain first(port), second(port), third(port);
  EXPECT_FALSE(third.closed_within(300ms));
  go_on.set_value();
  hub().Stop();
  ClearConsoleActions();
}

TEST(HubDoor, ABodyPastTheListenersLimitGets413FromItsHeader) {
  uint16_t port = hub().Open("127.0.0.1:0", short_limits());
  Plain raw(port);
  std::string head =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(tenant_body_bytes + 1) + "\r\n\r\n";
  net::write(raw.socket, net::buffer(head));
  EXPECT_EQ(raw.response().substr(0, 12), "HTTP/1.1 413");
  hub().Stop();
}

TEST(HubDoor, ARequestPutOffKeepsItsConnectionsOrderAndHoldsNoThread) {
  register_ping();
  register_login();
  RegisterConsoleAction(
      "images", [](Request& request) { request.Defer(300ms, [](Request& later) { later.ReplyWithSuccess(); }); });
  uint16_t port = hub().Open("127.0.0.1:0");
  Console console(port);
  console.login();
  auto started = std::chrono::steady_clock::now();
  console.send(R"({"action":"images","message_id":1})");
  console.send(testing::ping(2));
  EXPECT_EQ(console.reply(), R"({"message_id":1,"status":"success"})");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(console.reply(), R"({"message_id":2,"status":"success"})");
  // A connection that closes while its request waits drops it and ends.
  {
    Console leaving(port);
    leaving.send(R"({"action":"images","message_id":3})");
  }
  std::this_thread::sleep_for(500ms);
  console.send(testing::ping(4));
  EXPECT_EQ(console.reply(), R"({"message_id":4,"status":"success"})");
  hub().Stop();
  ClearConsoleActions();
}

}  // namespace
}  // namespace vo
