#include "server/network.h"

#include <algorithm>
#include <future>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "core/error.h"
#include "core/log.h"
#include "core/util.h"
#include "server/listener.h"

namespace vo {

namespace net = boost::asio;

namespace {
constexpr std::chrono::milliseconds drain_time{1000};
}  // namespace

Network::Network(NetworkHandler& handler) : handler_(handler) {
  // Half the processors this process may run on: the workers need the other
  // half, and more loops than that only take turns on the same processors.
  int64_t count = std::clamp<int64_t>(AllowedProcessors() / 2, 1, 8);
  for (int64_t i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<net::io_context>(1));
    // Asio makes a loop's reactor (three descriptors) on the first socket of
    // the loop; made now, it cannot fail later for want of descriptors, when
    // the loop receives its first connection.
    net::ip::tcp::socket probe(*loops_.back());
  }
}

// A network thread: whatever escapes a handler is written down and the loop
// goes on, so one failed connection never ends the others.
void Network::run_loop(net::io_context& loop) {
  for (;;) {
    try {
      loop.run();
      break;
    } catch (...) {
      log::Error({{"error", current_error(__FILE__, __LINE__).message()}}, "network thread: a handler failed");
    }
  }
  std::unique_lock lock(mutex_);
  --loops_running_;
  stopped_cv_.notify_all();
}

Network::~Network() { stop(); }

net::io_context& Network::next_loop() {
  // Only the listeners' loop calls this, so next_loop_ needs no lock.
  return *loops_[next_loop_++ % loops_.size()];
}

uint16_t Network::open(const std::string& address, const ListenerLimits& limits) {
  auto listener = std::make_shared<Listener>(
      listener_loop(), [this]() -> net::io_context& { return next_loop(); }, handler_, address, limits);
  uint16_t port = listener->port();
  std::unique_lock lock(mutex_);
  listeners_.push_back(listener);
  listener->start();
  if (!running_) {
    running_ = true;
    for (auto& loop : loops_) {
      loop->restart();
      ++loops_running_;
      work_.push_back(net::make_work_guard(*loop));
      threads_.emplace_back([this, loop = loop.get()] { run_loop(*loop); });
    }
  }
  return port;
}

void Network::wait_stopped() {
  std::unique_lock lock(mutex_);
  stopped_cv_.wait(lock, [this] { return !running_; });
}

void Network::stop() {
  std::unique_lock serial(stop_mutex_);
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::unique_lock lock(mutex_);
    if (!running_) return;
    listeners.swap(listeners_);
  }
  // The listeners close on their own loop; once they have, no accept is under
  // way and no new connection can start.
  std::promise<void> closed;
  net::post(listener_loop(), [&] {
    for (auto& listener : listeners) listener->close();
    closed.set_value();
  });
  closed.get_future().wait();
  // The loops run on without their work guards until what is under way (the
  // closes the hub posted, the reads they end) is done, for a moment at most;
  // connections that stay open past it are parked with the stopped loops.
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mutex_);
    work_.clear();
    stopped_cv_.wait_for(lock, drain_time, [this] { return loops_running_ == 0; });
    for (auto& loop : loops_) loop->stop();
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
  std::unique_lock lock(mutex_);
  running_ = false;
  stopped_cv_.notify_all();
}

}  // namespace vo
