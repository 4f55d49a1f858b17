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

// A plain TCP connection to the hub.
struct Raw {
  explicit Raw(uint16_t port) { socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port)); }
  // Whether the hub ends the connection within `wait`, reading what it sends.
  bool closed_within(std::chrono::milliseconds wait) {
    socket.non_blocking(true);
    auto deadline = std::chrono::steady_clock::now() + wait;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      boost::system::error_code ec;
      socket.read_some(net::buffer(buffer), ec);
      if (ec && ec != net::error::would_block) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string response() {
    socket.non_blocking(false);
    std::string text;
    boost::system::error_code ec;
    net::read(socket, net::dynamic_buffer(text), ec);
    return text;
  }
  net::io_context io;
  tcp::socket socket{io};
};

TEST(HubDoor, RequestsAndConsolesWithoutLoginAreClosedInTimeLoggedInOnesAreNot) {
  register_ping();
  register_login();
  ListenerLimits limits = short_limits();
  limits.unbound_per_address = 0;
  uint16_t port = hub().Open("127.0.0.1:0", limits);
  Raw half_header(port);
  net::write(half_header.socket, net::buffer(std::string("POST / HTTP/1.1\r\nHost: x\r\nContent-Le")));
  Raw half_body(port);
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
  ListenerLimits limits = short_limits();
  limits.request_time = 10s;
  limits.login_time = 10s;
  uint16_t port = hub().Open("127.0.0.1:0", limits);
  // A logged-in connection holds no place.
  Console logged_in(port);
  logged_in.login();
  Raw first(port), second(port), third(port);
  EXPECT_FALSE(third.closed_within(300ms));
  Raw fourth(port);
  EXPECT_TRUE(fourth.closed_within(1s));
  // A place given back is free again.
  first.socket.close();
  std::this_thread::sleep_for(200ms);
  Raw again(port);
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
  ListenerLimits limits = short_limits();
  limits.request_time = 10s;
  limits.login_time = 10s;
  uint16_t port = hub().Open("127.0.0.1:0", limits);
  Console logging_in(port);
  logging_in.login();
  Raw first(port), second(port), third(port);
  EXPECT_FALSE(third.closed_within(300ms));
  go_on.set_value();
  hub().Stop();
  ClearConsoleActions();
}

TEST(HubDoor, ABodyPastTheListenersLimitGets413FromItsHeader) {
  uint16_t port = hub().Open("127.0.0.1:0", short_limits());
  Raw raw(port);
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
