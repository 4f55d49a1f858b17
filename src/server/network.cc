#include "server/network.h"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "server/listener.h"

namespace vo {

namespace net = boost::asio;

Network::Network(NetworkHandler& handler) : handler_(handler) {
  unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  for (unsigned i = 0; i < count; ++i) loops_.push_back(std::make_unique<net::io_context>(1));
}

Network::~Network() { stop(); }

net::io_context& Network::next_loop() {
  // Only the listeners' loop calls this, so next_loop_ needs no lock.
  return *loops_[next_loop_++ % loops_.size()];
}

uint16_t Network::open(const std::string& address) {
  auto listener = std::make_shared<Listener>(*this, address);
  uint16_t port = listener->port();
  std::unique_lock lock(mutex_);
  listeners_.push_back(listener);
  listener->start();
  if (!running_) {
    running_ = true;
    for (auto& loop : loops_) {
      loop->restart();
      work_.push_back(net::make_work_guard(*loop));
      threads_.emplace_back([loop = loop.get()] { loop->run(); });
    }
  }
  return port;
}

void Network::wait_stopped() {
  std::unique_lock lock(mutex_);
  stopped_cv_.wait(lock, [this] { return !running_; });
}

void Network::stop() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mutex_);
    if (!running_) return;
    for (auto& listener : listeners_) net::post(listener_loop(), [listener] { listener->close(); });
    listeners_.clear();
    work_.clear();
    for (auto& loop : loops_) loop->stop();
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
  std::unique_lock lock(mutex_);
  running_ = false;
  stopped_cv_.notify_all();
}

}  // namespace vo
