#include "server/worker_pool.h"

#include <thread>
#include <utility>

namespace vo {

void WorkerPool::Post(std::function<void()> work) {
  std::unique_lock lock(mutex_);
  work_.push_back(std::move(work));
  if (work_.size() > idle_) {
    ++threads_;
    std::thread([this] { run(); }).detach();
  } else {
    wake_.notify_one();
  }
}

void WorkerPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (work_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woken = wake_.wait_for(lock, idle_end_, [this] { return !work_.empty() || stopping_; });
      --idle_;
      if (!woken) break;
      continue;
    }
    auto work = std::move(work_.front());
    work_.pop_front();
    lock.unlock();
    try {
      work();
    } catch (...) {
    }
    work = nullptr;
    lock.lock();
  }
  if (--threads_ == 0) ended_.notify_all();
}

void WorkerPool::Stop() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  ended_.wait(lock, [this] { return threads_ == 0; });
  stopping_ = false;
}

size_t WorkerPool::thread_count() const {
  std::unique_lock lock(mutex_);
  return threads_;
}

void SerialQueue::Post(std::function<void()> work) {
  std::unique_lock lock(state_->mutex);
  state_->work.push_back(std::move(work));
  if (state_->running) return;
  state_->running = true;
  lock.unlock();
  pool_.Post([state = state_] { drain(state); });
}

void SerialQueue::drain(const std::shared_ptr<State>& state) {
  for (;;) {
    std::unique_lock lock(state->mutex);
    if (state->work.empty()) {
      state->running = false;
      return;
    }
    auto work = std::move(state->work.front());
    state->work.pop_front();
    lock.unlock();
    try {
      work();
    } catch (...) {
    }
  }
}

}  // namespace vo
