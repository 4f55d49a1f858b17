// A console connection and a plain TCP connection over the network for the
// hub's tests, and the small actions they register: "ping", and a login
// ("authenticate", "logout") that binds and unbinds a session without the
// store.
#pragma once

// Asio's fenced blocks use std::atomic_thread_fence, which GCC's thread
// sanitizer warns about.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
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

// A plain TCP connection to the hub, for requests written by hand; what it
// reads is kept in `received`.
struct Plain {
  explicit Plain(uint16_t port) { socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port)); }
  void send(const std::string& text) { net::write(socket, net::buffer(text)); }
  // Whether the hub ends the connection within `wait`, reading what it sends.
  bool closed_within(std::chrono::milliseconds wait) {
    socket.non_blocking(true);
    auto deadline = std::chrono::steady_clock::now() + wait;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      boost::system::error_code ec;
      size_t n = socket.read_some(net::buffer(buffer), ec);
      if (!ec) received.append(buffer, n);
      if (ec && ec != net::error::would_block) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The status of the next response (its head read whole), 0 when the
  // connection ends first.
  int status(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    socket.non_blocking(true);
    auto deadline = std::chrono::steady_clock::now() + wait;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto end = received.find("\r\n\r\n"); end != std::string::npos) {
        int code = std::stoi(received.substr(9, 3));
        auto length_at = received.find("Content-Length: ");
        size_t length = length_at < end ? std::stoul(received.substr(length_at + 16)) : 0;
        if (received.size() >= end + 4 + length) {
          received.erase(0, end + 4 + length);
          return code;
        }
      }
      boost::system::error_code ec;
      size_t n = socket.read_some(net::buffer(buffer), ec);
      if (!ec) received.append(buffer, n);
      if (ec && ec != net::error::would_block) return 0;
      if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
  }
  // Everything up to the end of the connection, what was kept first.
  std::string response() {
    socket.non_blocking(false);
    std::string text = std::move(received);
    received.clear();
    boost::system::error_code ec;
    net::read(socket, net::dynamic_buffer(text), ec);
    return text;
  }
  net::io_context io;
  tcp::socket socket{io};
  std::string received;
};

inline std::string ping(int message_id) {
  return R"({"action":"ping","message_id":)" + std::to_string(message_id) + "}";
}

}  // namespace vo::testing
