#include "server/worker_pool.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <thread>
#include <utility>

#include "core/spin.h"
#include "core/util.h"

namespace vo {
namespace {

// How long a thread just idle looks for its next hand-off, and how many do
// at a time: a console client's next request follows its reply after a few
// wake-ups of other threads, tens of microseconds each.
constexpr std::chrono::microseconds kSpin{100};
// Two at most, one for every four cores.
const int max_spinners = SpinnersFor(4, 2);

// glibc gives a thread that finds every arena busy an arena of its own, up to
// eight per core, and an arena keeps pages pinned by the few blocks still in
// use in it: after a burst of a thousand workers the server would keep most
// of the memory they used. The process's threads share at most one arena per
// processor it may run on. Set before main, since glibc fixes the bound when
// the ninth arena is made.
bool bound_arenas() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, static_cast<int>(std::max<int64_t>(2, AllowedProcessors())));
#endif
  return true;
}
const bool arenas_bounded = bound_arenas();

// The last thread of the pool has ended: what the threads freed goes back to
// the system.
void give_memory_back() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

WorkerPool::WorkerPool(std::chrono::milliseconds idle_end) : idle_end_(idle_end) { (void)arenas_bounded; }

void WorkerPool::Post(std::function<void()> work) {
  Worker* worker = nullptr;
  {
    std::unique_lock lock(mutex_);
    if (!idle_.empty() && !stopping_) {
      worker = idle_.back();
      idle_.pop_back();
    } else {
      ++threads_;
    }
  }
  if (!worker) {
    start_thread(std::move(work));
    return;
  }
  hand_off(*worker, std::move(work));
}

void WorkerPool::hand_off(Worker& worker, std::function<void()> work) {
  // Signalled under the thread's own lock, which only that thread waits on (no
  // convoy): once it sees `woken` it may end and destroy its slot, so the
  // signal must be done by then.
  std::unique_lock lock(worker.mutex);
  worker.work = std::move(work);
  worker.woken = true;
  worker.wake.notify_one();
}

void WorkerPool::start_thread(std::function<void()> work) {
  try {
    std::thread([this, work = std::move(work)]() mutable { run(std::move(work)); }).detach();
  } catch (...) {
    std::unique_lock lock(mutex_);
    if (--threads_ == 0) ended_.notify_all();
    throw;
  }
}

void WorkerPool::run(std::function<void()> work) {
  Worker self;
  while (work) {
    try {
      work();
    } catch (...) {
    }
    work = nullptr;
    if (!wait_for_work(self)) break;
    // Empty when the pool is stopping.
    std::unique_lock lock(self.mutex);
    work = std::move(self.work);
    self.work = nullptr;
    self.woken = false;
  }
  bool trim = false;
  {
    // Once this lock is released the pool may be gone (Stop returns).
    std::unique_lock lock(mutex_);
    if (--threads_ == 0) {
      trim = !stopping_;
      ended_.notify_all();
    }
  }
  if (trim) give_memory_back();
}

bool WorkerPool::wait_for_work(Worker& self) {
  {
    std::unique_lock lock(mutex_);
    if (stopping_) return false;
    idle_.push_back(&self);
  }
  // Just idle, the thread looks for its next hand-off for a moment first.
  if (SpinUntil(spinners_, max_spinners, kSpin, [&] { return self.woken.load(std::memory_order_acquire); })) {
    return true;
  }
  {
    std::unique_lock lock(self.mutex);
    if (self.wake.wait_for(lock, idle_end_, [&] { return self.woken.load(); })) return true;
  }
  std::unique_lock lock(mutex_);
  auto it = std::find(idle_.begin(), idle_.end(), &self);
  if (it != idle_.end()) {
    idle_.erase(it);
    return false;
  }
  // A poster (or Stop) took this thread just as the wait ended; its wake-up
  // follows.
  lock.unlock();
  std::unique_lock own(self.mutex);
  self.wake.wait(own, [&] { return self.woken.load(); });
  return true;
}

void WorkerPool::Stop() {
  std::vector<Worker*> idle;
  std::unique_lock lock(mutex_);
  stopping_ = true;
  idle.swap(idle_);
  lock.unlock();
  for (Worker* worker : idle) hand_off(*worker, nullptr);
  lock.lock();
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

std::function<void()> SerialQueue::Hold() {
  {
    std::unique_lock lock(state_->mutex);
    state_->held = true;
  }
  return [state = state_, pool = &pool_] {
    std::unique_lock lock(state->mutex);
    state->held = false;
    // Still running the function that held it: the drain goes on by itself.
    if (!state->parked) return;
    state->parked = false;
    lock.unlock();
    pool->Post([state] { drain(state); });
  };
}

void SerialQueue::drain(const std::shared_ptr<State>& state) {
  for (;;) {
    std::unique_lock lock(state->mutex);
    // Held: `running` stays set, so a Post only queues; the resumption drains.
    if (state->held) {
      state->parked = true;
      return;
    }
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
