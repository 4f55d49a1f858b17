// The threads on which the hub runs whatever may block: console requests, API
// requests and download callbacks.
//
// `WorkerPool` grows by one thread whenever work arrives and no thread is idle
// (so a request blocked on a host command for seconds never holds up another
// connection), and a thread that stays idle for a while ends. `SerialQueue`
// runs the functions posted to it one at a time, in the order posted, on the
// pool: one per console connection.
//
// Thread-safe: Post may be called from any thread. Functions posted must not
// raise (what they raise is dropped).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace vo {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idle_end = std::chrono::seconds(30)) : idle_end_(idle_end) {}
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> work);
  // Runs what is queued, then waits for every thread to end. Work posted
  // afterwards runs on a new thread again.
  void Stop();
  size_t thread_count() const;

 private:
  void run();

  const std::chrono::milliseconds idle_end_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> work_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

class SerialQueue {
 public:
  explicit SerialQueue(WorkerPool& pool) : pool_(pool), state_(std::make_shared<State>()) {}

  void Post(std::function<void()> work);

 private:
  struct State {
    std::mutex mutex;
    std::deque<std::function<void()>> work;
    bool running = false;
  };
  static void drain(const std::shared_ptr<State>& state);

  WorkerPool& pool_;
  std::shared_ptr<State> state_;
};

}  // namespace vo
