// A console connection over the network for the hub's tests, and the small
// actions they register: "ping", and a login ("authenticate", "logout") that
// binds and unbinds a session without the store.
#pragma once

// Asio's fenced blocks use std::atomic_thread_fence, which GCC's thread
// sanitizer warns about.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "server/hub.h"

namespace vo::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// A console action that only replies.
inline void register_ping() {
  RegisterConsoleAction("ping", [](Request& request) { request.ReplyWithSuccess(); });
}

// The login of these tests: "authenticate" binds a session to the connection
// and "logout" unbinds it, both without the store.
inline void register_login() {
  for (bool bind : {true, false}) {
    RegisterConsoleAction(bind ? "authenticate" : "logout", [bind](Request& request) {
      {
        std::unique_lock lock(request.client()->mutex);
        request.client()->session_id = bind ? "test-session" : "";
      }
      request.ReplyWithSuccess();
    });
  }
}

// A console connection over the network, its handshake done and the hub's
// greeting read; it raises when the hub does not let it in. A receive buffer
// size other than 0 is set before the connection is made, so the kernel
// takes little of what the hub writes.
struct Console {
  explicit Console(uint16_t port, int receive_buffer = 0) {
    if (receive_buffer > 0) {
      ws.next_layer().open(tcp::v4());
      ws.next_layer().set_option(net::socket_base::receive_buffer_size(receive_buffer));
    }
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws.handshake("127.0.0.1", "/");
    beast::flat_buffer buffer;
    ws.read(buffer);
    greeting = beast::buffers_to_string(buffer.data());
    ws.text(true);
  }
  void send(const std::string& text) { ws.write(net::buffer(text)); }
  std::string receive() {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }
  // The next reply, pushes skipped.
  std::string reply() {
    for (;;) {
      std::string text = receive();
      if (text.find("\"message_id\"") != std::string::npos) return text;
    }
  }
  // Logs in ("authenticate", message identifier 0) and reads the reply.
  void login() {
    send(R"({"action":"authenticate"})");
    EXPECT_EQ(reply(), R"({"message_id":0,"status":"success"})");
  }

  net::io_context io;
  websocket::stream<tcp::socket> ws{io};
  std::string greeting;
};

inline std::string ping(int message_id) {
  return R"({"action":"ping","message_id":)" + std::to_string(message_id) + "}";
}

}  // namespace vo::testing
