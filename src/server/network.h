// The hub's network side: the event loops and their threads, which run the
// listeners (listener.h), the HTTP sessions (http_session.h) and the console's
// WebSocket sessions (console_session.h). Internal to the hub.
//
// The network side knows nothing of actions: it reads requests and frames,
// hands each to its `NetworkHandler` (network_handler.h: the hub), and writes
// what comes back. Every socket operation is asynchronous and runs on the
// strand of its connection; whatever may block runs on the handler's worker
// pool, never on a network thread.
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

#include "server/network_handler.h"

namespace vo {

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
  uint16_t open(const std::string& address, const ListenerLimits& limits);
  // Blocks until `stop` has finished.
  void wait_stopped();
  // Closes the listeners (on their loop, waiting for it), lets the loops
  // finish what is under way for a second at most, ends the network threads
  // and joins them; then nothing of the network side runs any more until the
  // next `open`. Connections still open then stay parked in the stopped loops. Call from any thread but a network
  // thread; a second call does nothing.
  void stop();

 private:
  // The loop of the next accepted connection, round robin (listeners' loop
  // only).
  boost::asio::io_context& next_loop();
  boost::asio::io_context& listener_loop() { return *loops_[0]; }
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
