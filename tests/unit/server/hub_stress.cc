// The hub under concurrency: console connections over the network sending
// requests while pushes walk the connections and connections come and go.
// Asio's fenced blocks use std::atomic_thread_fence, which GCC's thread
// sanitizer warns about.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "kit/swap.h"
#include "server/hub.h"
#include "server/network_console.h"

namespace vo {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using testing::Console;
using testing::ping;
using testing::register_login;
using testing::register_ping;

// Every connection is a System Owner, so every push reaches every connection.
class Owners : public ClientSessions {
 public:
  ClientUser UserOf(const Client&) override { return {"owner", 1}; }
  bool Authenticated(const Client&) override { return true; }
  void Logout(Client&) override {}
};

TEST(HubStress, RequestsAndPushesInterleaveSafely) {
  Owners owners;
  testing::ScopedSwap swap(client_sessions, static_cast<ClientSessions*>(&owners));
  register_ping();
  register_login();
  uint16_t port = hub().Open("127.0.0.1:0");

  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    for (int64_t n = 0; !stop; ++n) {
      hub().NotifySystemOwners("tick", ordered_json{{"n", n}});
      hub().NotifyCompleted("owner", n);
      std::this_thread::yield();
    }
  });

  constexpr int connections = 16;
  constexpr int requests = 150;  // past the read-ahead limit: reading pauses and resumes
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&, c] {
      Console console(port);
      EXPECT_NE(console.greeting.find("\"version\""), std::string::npos);
      // Logged in, the hub reads ahead of the running request.
      console.login();
      for (int r = 1; r <= requests; ++r) console.send(ping(r));
      int next = 1;
      while (next <= requests) {
        std::string text = console.receive();
        if (text.find("\"message_id\"") == std::string::npos) continue;  // a push
        // Replies come in the order of the requests.
        EXPECT_EQ(text, R"({"message_id":)" + std::to_string(next) + R"(,"status":"success"})");
        ++next;
        ++answered;
      }
      // Half of the clients vanish without a close frame.
      if (c % 2) {
        console.ws.close(websocket::close_code::normal);
      } else {
        console.ws.next_layer().close();
      }
    });
  }
  for (auto& t : clients) t.join();
  stop = true;
  pusher.join();
  EXPECT_EQ(answered, connections * requests);
  hub().Stop();
}

// One ping round trip on a new connection; false when the hub does not answer.
bool ping_once(uint16_t port) {
  try {
    Console console(port);
    console.send(ping(1));
    return console.receive() == R"({"message_id":1,"status":"success"})";
  } catch (const std::exception&) {
    return false;
  }
}

TEST(HubStress, StopWhileConnectionsAreBusyEndsEveryThreadAndTheHubServesAgain) {
  register_ping();
  for (int round = 0; round < 3; ++round) {
    uint16_t port = hub().Open("127.0.0.1:0");
    std::atomic<int> answered{0};
    std::atomic<int> serving{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&] {
        try {
          Console console(port);
          // Until the stop ends the connection.
          for (int r = 1; r < 100000; ++r) {
            console.send(ping(r));
            console.receive();
            if (r == 1) ++serving;
            ++answered;
          }
        } catch (const std::exception&) {
        }
      });
    }
    // Every connection is in the hub and busy.
    while (serving < 8 || answered < 200) std::this_thread::yield();
    hub().Stop();
    for (auto& t : clients) t.join();
    EXPECT_EQ(hub().client_count(), 0u);
  }
  uint16_t port = hub().Open("127.0.0.1:0");
  EXPECT_TRUE(ping_once(port));
  hub().Stop();
}

}  // namespace
}  // namespace vo
