// The worker pool's hand-off: every function runs, a blocked one never holds
// up another, an idle thread is reused before a new one starts (also when the
// next function comes while it looks for work) and ends after its idle time; a
// serial queue keeps its order.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/worker_pool.h"

namespace vo {
namespace {

using namespace std::chrono_literals;

// Polls `done` for at most five seconds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(WorkerPool, EveryFunctionPostedFromManyThreadsRuns) {
  WorkerPool pool;
  std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 8; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) pool.Post([&] { ++ran; });
    });
  }
  for (auto& t : posters) t.join();
  EXPECT_TRUE(eventually([&] { return ran == 8 * 500; }));
  pool.Stop();
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(WorkerPool, ABlockedFunctionNeverHoldsUpTheNextOne) {
  WorkerPool pool;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> blocked_ran{false};
  std::promise<void> other;
  pool.Post([&] {
    released.wait();
    blocked_ran = true;
  });
  pool.Post([&] { other.set_value(); });
  EXPECT_EQ(other.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(blocked_ran);
  release.set_value();
  pool.Stop();
  EXPECT_TRUE(blocked_ran);
}

TEST(WorkerPool, TheIdleThreadIsReusedAndEndsAfterItsIdleTime) {
  WorkerPool pool(200ms);
  std::set<std::thread::id> seen;
  for (int i = 0; i < 5; ++i) {
    std::promise<std::thread::id> id;
    pool.Post([&] { id.set_value(std::this_thread::get_id()); });
    seen.insert(id.get_future().get());
    // Back on the idle list before the next one arrives.
    ASSERT_TRUE(eventually([&] { return pool.thread_count() == 1; }));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
  // After the idle exit, work starts a thread again.
  std::promise<void> again;
  pool.Post([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(5s), std::future_status::ready);
}

TEST(WorkerPool, HandOffsAtOnceAfterEachFunctionAndAStopMeetTheThreadWhileItLooksForWork) {
  WorkerPool pool;
  std::set<std::thread::id> seen;
  for (int i = 0; i < 1000; ++i) {
    std::promise<std::thread::id> id;
    pool.Post([&] { id.set_value(std::this_thread::get_id()); });
    seen.insert(id.get_future().get());
  }
  // Each next function arrived while the last thread was just finishing or
  // looking for work: one that was not back on the idle list yet makes the
  // pool start another, but most go to a thread already running.
  EXPECT_LT(seen.size(), 100u);
  std::promise<void> last;
  pool.Post([&] { last.set_value(); });
  last.get_future().wait();
  auto start = std::chrono::steady_clock::now();
  pool.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(SerialQueue, FunctionsRunOneAtATimeInTheOrderPosted) {
  WorkerPool pool;
  SerialQueue queue(pool);
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 1000; ++i) {
    queue.Post([&, i] {
      if (++running > 1) overlapped = true;
      {
        std::unique_lock lock(mutex);
        order.push_back(i);
      }
      --running;
    });
  }
  ASSERT_TRUE(eventually([&] {
    std::unique_lock lock(mutex);
    return order.size() == 1000;
  }));
  EXPECT_FALSE(overlapped);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(order[i], i);
}

}  // namespace
}  // namespace vo
