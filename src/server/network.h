// The hub's network side: the listeners, the HTTP sessions that route each
// request, and the WebSocket connections of the console. Internal to the hub.
//
// Every socket operation is asynchronous and runs on the strand of its
// connection, on a few network threads; whatever may block (console requests,
// API requests, download callbacks) is handed to the worker pool.
#pragma once

// Asio's fenced blocks use std::atomic_thread_fence, which GCC's thread
// sanitizer cannot see and warns about; the strands' own locking is what the
// sanitizer checks.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/worker_pool.h"
#include "server/ws.h"

namespace vo {

// Limits where the protocol sets none.
inline constexpr size_t max_frame_bytes = 64u << 20;
inline constexpr size_t max_body_bytes = 64u << 20;
inline constexpr size_t max_header_bytes = 64u << 10;

// The client address of a request: the first "X-Forwarded-For" value when the
// peer is a loopback address (the front web server) and the value is not
// empty, otherwise `peer_fallback`.
std::string forwarded_address(const HttpRequest& request, bool peer_is_loopback, const std::string& peer_fallback);

// The hand-written upgrade test: the first "Connection" value contains
// "upgrade" and the first "Upgrade" value contains "websocket", both without
// regard to case.
bool is_console_upgrade(const HttpRequest& request);

// The integration API endpoint in use (the installed one, or the "Invalid
// request" reply).
void run_api_handler(HttpResponse& response, const HttpRequest& request, const std::string& remote_address);

struct WS::Impl {
  explicit Impl(WS& ws);

  // Binds a listener (raises on failure), starts accepting and, the first
  // time, the network threads. Returns the bound port.
  uint16_t open(const std::string& address);
  void wait_stopped();
  void stop();
  DownloadCallback take_callback(const std::string& path) { return ws.take_callback(path); }

  WS& ws;
  // One event loop per network thread: connections are spread over them, so
  // the threads share no lock on the way from a socket to its handler. The
  // first also runs the listeners.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  WorkerPool workers;

 private:
  void accept_next(const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acceptor);

  std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool running_ = false;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  size_t next_loop_ = 0;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
};

}  // namespace vo
