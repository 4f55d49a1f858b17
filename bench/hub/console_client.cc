// A multi-threaded console client for the benchmark: one thread per
// connection, each reading the greeting and then sending requests one after
// the other, each waiting for its reply.
//
//   hub_console_client rate HOST PORT CONNECTIONS SECONDS [MEMBERS]
//       prints the round trips per second over all connections; MEMBERS are
//       the request's members beside "message_id" (default "action":"ping"),
//       and then only replies with "status":"success" count (an echo server
//       answers the default)
//   hub_console_client idle HOST PORT CONNECTIONS
//       opens the connections, reads every greeting, prints "open N" and
//       holds them until standard input ends
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/timing.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

using Stream = websocket::stream<tcp::socket>;

std::unique_ptr<Stream> connect(net::io_context& io, const std::string& host, const std::string& port) {
  tcp::resolver resolver(io);
  auto stream = std::make_unique<Stream>(io);
  net::connect(stream->next_layer(), resolver.resolve(host, port));
  stream->next_layer().set_option(tcp::no_delay(true));
  stream->handshake(host, "/");
  beast::flat_buffer greeting;
  stream->read(greeting);
  stream->text(true);
  return stream;
}

int rate(const std::string& host, const std::string& port, int connections, double seconds, const std::string& members,
         bool check_success) {
  std::atomic<int> failures{0};
  auto connection = [&](int i, const std::atomic<bool>& stop, std::atomic<long>& trips) {
    try {
      net::io_context io;
      auto ws = connect(io, host, port);
      beast::flat_buffer reply;
      for (long n = 1; !stop.load(std::memory_order_relaxed); ++n) {
        ws->write(net::buffer("{" + members + ",\"message_id\":" + std::to_string(n) + "}"));
        // Pushes (no "message_id") may come between.
        std::string text;
        do {
          reply.clear();
          ws->read(reply);
          text = beast::buffers_to_string(reply.data());
        } while (text.find("\"message_id\"") == std::string::npos);
        if (check_success && text.find("\"status\":\"success\"") == std::string::npos) {
          if (failures++ == 0) std::fprintf(stderr, "connection %d: %s\n", i, text.c_str());
          continue;
        }
        trips.fetch_add(1, std::memory_order_relaxed);
      }
      ws->close(websocket::close_code::normal);
    } catch (const std::exception& e) {
      if (failures++ == 0) std::fprintf(stderr, "connection %d: %s\n", i, e.what());
    }
  };
  // Let every connection open, then count over the window only.
  std::printf("%.0f\n", vo::bench::measured_rate(connections, std::chrono::milliseconds(500), seconds, connection));
  return failures ? 1 : 0;
}

int idle(const std::string& host, const std::string& port, int connections) {
  net::io_context io;
  std::vector<std::unique_ptr<Stream>> open;
  for (int i = 0; i < connections; ++i) open.push_back(connect(io, host, port));
  std::printf("open %d\n", connections);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "rate" && (argc == 6 || argc == 7)) {
      return rate(argv[2], argv[3], std::atoi(argv[4]), std::atof(argv[5]), argc == 7 ? argv[6] : "\"action\":\"ping\"",
                  argc == 7);
    }
    if (mode == "idle" && argc == 5) return idle(argv[2], argv[3], std::atoi(argv[4]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hub_console_client: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: hub_console_client rate HOST PORT CONNECTIONS SECONDS | idle HOST PORT CONNECTIONS\n");
  return 2;
}
