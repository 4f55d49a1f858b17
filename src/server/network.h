// The hub's network side: the event loops and their threads, the listeners
// (listener.h), the HTTP sessions (http_session.h) and the console's
// WebSocket sessions (console_session.h). Internal to the hub.
//
// The network side knows nothing of actions: it reads requests and frames,
// hands each to its `NetworkHandler` (the hub), and writes what comes back.
// Every socket operation is asynchronous and runs on the strand of its
// connection; whatever may block runs on the handler's worker pool, never on a
// network thread.
#pragma once

// Asio's fenced blocks use std::atomic_thread_fence, which GCC's thread
// sanitizer cannot see and warns about; the strands' own locking is what the
// sanitizer checks.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "server/client.h"
#include "server/http_message.h"
#include "server/worker_pool.h"

namespace vo {

// Limits where the protocol sets none. A console connection without a bound
// session can only log in, resume and read the few open actions, whose frames
// are small: until a session is bound its frames are held to the lower limit.
inline constexpr size_t max_frame_bytes = 64u << 20;
inline constexpr size_t max_unbound_frame_bytes = 64u << 10;
inline constexpr size_t max_body_bytes = 64u << 20;
inline constexpr size_t max_header_bytes = 64u << 10;

// The TCP peer of an HTTP connection.
struct Peer {
  bool loopback = false;
  std::string host;       // without port
  std::string host_port;  // "host:port"
};

// The work of one HTTP request: fills the response (status 200 unless it sets
// another) on a worker and may block. When it returns a `BodyChunks`, the
// response's body is ignored and the body comes from it instead.
using HttpWork = std::function<BodyChunks(HttpResponse& response, const HttpRequest& request)>;

// What the network side hands its requests to.
class NetworkHandler {
 public:
  virtual ~NetworkHandler() = default;

  // Where whatever may block runs.
  virtual WorkerPool& workers() = 0;

  // An HTTP request that is not a console upgrade, on a network thread: the
  // work that answers it, or nothing for 404 "404 page not found". Must not
  // block.
  virtual HttpWork route(const std::string& path, const HttpRequest& request, const Peer& peer) = 0;

  // A console connection whose upgrade succeeded, on a network thread: makes
  // its `Client` and queues the greeting. Must not block; may raise (the
  // connection is then closed).
  virtual std::shared_ptr<Client> console_opened(const std::string& remote_address,
                                                 std::shared_ptr<ClientLink> link) = 0;
  // On the connection's request queue (a worker), in this order: once
  // `console_ready`, then each frame, then once `console_closed`.
  virtual void console_ready(const std::shared_ptr<Client>& client) = 0;
  virtual void console_frame(const std::shared_ptr<Client>& client, std::string frame) = 0;
  virtual void console_closed(const std::shared_ptr<Client>& client) = 0;

  // The text of a frame for the debug lines, its secrets masked.
  virtual std::string frame_log_text(const std::string& frame) = 0;
};

class Listener;

// The event loops, one per network thread, with connections spread over them
// so the threads share no lock on the way from a socket to its handler; the
// first loop also runs the listeners.
class Network {
 public:
  explicit Network(NetworkHandler& handler);
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Binds a listener (raises on failure), starts accepting and, the first
  // time, the network threads. Returns the bound port.
  uint16_t open(const std::string& address);
  // Blocks until `stop` has finished.
  void wait_stopped();
  // Closes the listeners (on their loop, waiting for it), lets the loops
  // finish what is under way for a second at most, ends the network threads
  // and joins them; then nothing of the network side runs any more until the
  // next `open`. Connections still open then stay parked in the stopped loops. Call from any thread but a network thread; a
  // second call does nothing.
  void stop();

  // The loop of the next accepted connection, round robin (listeners' loop
  // only).
  boost::asio::io_context& next_loop();
  boost::asio::io_context& listener_loop() { return *loops_[0]; }
  NetworkHandler& handler() { return handler_; }

 private:
  void run_loop(boost::asio::io_context& loop);

  NetworkHandler& handler_;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::mutex stop_mutex_;  // one stop at a time; before mutex_
  std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool running_ = false;
  int loops_running_ = 0;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  size_t next_loop_ = 0;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<Listener>> listeners_;
};

}  // namespace vo
