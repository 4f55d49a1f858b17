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

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "server/ws.h"
#include "kit/swap.h"

namespace vo {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Every connection is a System Owner, so every push reaches every connection.
class Owners : public ClientSessions {
 public:
  ClientUser UserOf(const Client&) override { return {"owner", 1}; }
  bool Authenticated(const Client&) override { return true; }
  Error Logout(Client&) override { return {}; }
};

TEST(HubStress, RequestsAndPushesInterleaveSafely) {
  Owners owners;
  testing::ScopedSwap swap(client_sessions, static_cast<ClientSessions*>(&owners));
  RegisterConsoleAction("ping", [](Request& request) -> Error {
    request.ReplyWithSuccess();
    return {};
  });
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
      net::io_context io;
      websocket::stream<tcp::socket> ws(io);
      tcp::resolver resolver(io);
      net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
      ws.handshake("127.0.0.1", "/");
      beast::flat_buffer buffer;
      ws.read(buffer);
      EXPECT_NE(beast::buffers_to_string(buffer.data()).find("\"version\""), std::string::npos);
      ws.text(true);
      for (int r = 1; r <= requests; ++r) {
        ws.write(net::buffer(R"({"action":"ping","message_id":)" + std::to_string(r) + "}"));
      }
      int next = 1;
      while (next <= requests) {
        buffer.clear();
        ws.read(buffer);
        auto text = beast::buffers_to_string(buffer.data());
        if (text.find("\"message_id\"") == std::string::npos) continue;  // a push
        // Replies come in the order of the requests.
        EXPECT_EQ(text, R"({"message_id":)" + std::to_string(next) + R"(,"status":"success"})");
        ++next;
        ++answered;
      }
      // Half of the clients vanish without a close frame.
      if (c % 2) {
        ws.close(websocket::close_code::normal);
      } else {
        ws.next_layer().close();
      }
    });
  }
  for (auto& t : clients) t.join();
  stop = true;
  pusher.join();
  EXPECT_EQ(answered, connections * requests);
  hub().Stop();
}

}  // namespace
}  // namespace vo
