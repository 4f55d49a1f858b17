// The threads on which the hub runs whatever may block: console requests, API
// requests and download callbacks.
//
// `WorkerPool` hands each function straight to an idle thread, the one that
// became idle last (its caches are the warmest), and wakes only that thread,
// after the pool's lock is released; when no thread is idle it starts one (so
// a request blocked on a host command for seconds never holds up another
// connection). A thread that has just become idle looks for its next hand-off
// for a moment before it sleeps, so that a request following closely on the
// last needs no kernel wake-up. A thread that stays idle for a while ends. The
// pool's lock is held only to take or give back an idle thread, never while a
// thread wakes.
//
// `SerialQueue` runs the functions posted to it one at a time, in the order
// posted, on the pool: one per console connection.
//
// Thread-safe: Post may be called from any thread. Functions posted must not
// raise (what they raise is dropped).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vo {

class WorkerPool {
 public:
  // The allocator's arenas are bounded for the process at start-up; when the
  // last thread of a pool ends, the memory freed is given back to the system.
  explicit WorkerPool(std::chrono::milliseconds idle_end = std::chrono::seconds(30));
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> work);
  // Waits for every function handed out to finish and every thread to end.
  // Work posted afterwards runs on a new thread again.
  void Stop();
  size_t thread_count() const;

 private:
  // One thread's hand-off slot, with its own lock so that waking one thread
  // touches no lock another thread waits on.
  struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    // Set under `mutex`: the hand-off (work or stop) arrived. Atomic so that
    // the thread may look at it without the lock while it spins.
    std::atomic<bool> woken = false;
    std::function<void()> work;
  };
  // Hands `work` (empty: end) to a thread taken off the idle list; the pool's
  // lock is not held.
  static void hand_off(Worker& worker, std::function<void()> work);
  void start_thread(std::function<void()> work);
  void run(std::function<void()> work);
  // Puts the thread on the idle list and waits for a hand-off; false when the
  // thread is to end (idle too long, or the pool is stopping).
  bool wait_for_work(Worker& self);

  const std::chrono::milliseconds idle_end_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  // The idle threads, the most recently idle last.
  std::vector<Worker*> idle_;
  size_t threads_ = 0;
  bool stopping_ = false;
  std::atomic<int> spinners_ = 0;  // the threads looking for a hand-off now
};

class SerialQueue {
 public:
  explicit SerialQueue(WorkerPool& pool) : pool_(pool), state_(std::make_shared<State>()) {}

  void Post(std::function<void()> work);
  // Called from a function running on the queue: once it returns, the queue
  // runs nothing more until the function returned here is called (once, from
  // any thread), so the work that function's caller finishes later still comes
  // before whatever was posted after it.
  std::function<void()> Hold();

 private:
  struct State {
    std::mutex mutex;
    std::deque<std::function<void()>> work;
    bool running = false;
    bool held = false;
    bool parked = false;  // the drain stopped at the hold and waits for the resumption
  };
  static void drain(const std::shared_ptr<State>& state);

  WorkerPool& pool_;
  std::shared_ptr<State> state_;
};

}  // namespace vo
