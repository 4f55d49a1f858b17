// The hub's frame limits over the network: a connection without a session is
// held to the small limit, a logged-in one to the large one.
#include <string>

#include <gtest/gtest.h>

#include "server/hub.h"
#include "server/network.h"
#include "server/network_console.h"

namespace vo {
namespace {

using testing::Console;
using testing::register_login;
using testing::register_ping;
namespace websocket = testing::websocket;

// A ping of exactly `size` bytes.
std::string ping_of_size(size_t size) {
  std::string head = R"({"action":"ping","message_id":1,"pad":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// Whether the hub closed the connection as it closes one whose message is too large.
bool closed_as_too_big(Console& console) {
  testing::beast::flat_buffer buffer;
  boost::system::error_code ec;
  console.ws.read(buffer, ec);
  return ec == websocket::error::closed && console.ws.reason().code == websocket::close_code::too_big;
}

TEST(HubFrames, UntilASessionIsBoundFramesAreHeldToTheSmallLimit) {
  register_ping();
  register_login();
  uint16_t port = hub().Open("127.0.0.1:0");
  const std::string success = R"({"message_id":1,"status":"success"})";
  {
    Console console(port);
    console.send(ping_of_size(max_unbound_frame_bytes));
    EXPECT_EQ(console.reply(), success);
  }
  {
    Console console(port);
    console.send(ping_of_size(max_unbound_frame_bytes + 1));
    EXPECT_TRUE(closed_as_too_big(console));
  }
  {
    // The frame sent right after the login, before its reply, is read under the session's limit.
    Console console(port);
    console.send(R"({"action":"authenticate"})");
    console.send(ping_of_size(4 << 20));
    EXPECT_EQ(console.reply(), R"({"message_id":0,"status":"success"})");
    EXPECT_EQ(console.reply(), success);
    // After the logout the small limit holds again.
    console.send(R"({"action":"logout","message_id":2})");
    EXPECT_EQ(console.reply(), R"({"message_id":2,"status":"success"})");
    console.send(ping_of_size(max_unbound_frame_bytes + 1));
    EXPECT_TRUE(closed_as_too_big(console));
  }
  hub().Stop();
}

}  // namespace
}  // namespace vo
