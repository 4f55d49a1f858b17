// The scan scheduler with a scan of its own and a clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tenants/scan.h"

namespace vo::testing {
namespace {

using namespace std::chrono_literals;
using sys_time = std::chrono::system_clock::time_point;

struct FakeNotifier : TaskNotifier {
  void NotifyUserAndSystemOwners(const std::string&, const std::string&, const nlohmann::ordered_json&) override {}
};

// A clock that stands still until the test moves it.
struct StillClock {
  std::atomic<int64_t> ms{1'700'000'000'500};
  ScanScheduler::Clock clock() {
    return [this] { return sys_time(std::chrono::milliseconds(ms.load())); };
  }
};

// A gate that holds a task body until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard l(m);
      open = true;
    }
    cv.notify_all();
  }
};

class Scheduler : public ::testing::Test {
 protected:
  // Waits (at most 10 s) until `done` holds.
  template <class F>
  static bool eventually(F done) {
    for (int i = 0; i < 1000 && !done(); i++) std::this_thread::sleep_for(10ms);
    return done();
  }
  // Occupies the queue until the gate opens.
  std::shared_ptr<Task> block_queue() {
    std::shared_ptr<Task> t = queue.Create("busy", "u1", [this](Task&) { gate.wait(); });
    t->Start();
    blockers_.push_back(t);
    return t;
  }
  // A test that failed early leaves no body waiting on the fixture.
  void TearDown() override {
    gate.release();
    for (auto& t : blockers_) queue.Wait(t->ID());
  }

  Tasks queue{std::make_shared<FakeNotifier>(), [] { return std::chrono::steady_clock::now(); }};
  StillClock still;
  Gate gate;
  std::atomic<int> scans{0};
  ScanScheduler::Scan counting_scan() {
    return [this](int64_t) { scans++; };
  }

 private:
  std::vector<std::shared_ptr<Task>> blockers_;
};

TEST_F(Scheduler, ARecentScanIsOneThatCompletedWithinTheIntervalInWholeSeconds) {
  ScanScheduler s(queue, 60s, counting_scan(), still.clock());
  EXPECT_FALSE(s.scan_performed_recently()) << "no scan yet";
  s.scan_completed();
  EXPECT_EQ(s.last_scan(), 1'700'000'000);
  EXPECT_EQ(s.pending(), 0);
  struct Case {
    int64_t later_ms;
    bool recent;
  };
  // Now minus the interval, rounded down to its second, against 1,700,000,000.
  for (Case c : {Case{0, true}, Case{59'999, true}, Case{60'499, true}, Case{60'500, false}, Case{61'000, false}}) {
    still.ms = 1'700'000'000'500 + c.later_ms;
    EXPECT_EQ(s.scan_performed_recently(), c.recent) << c.later_ms;
  }
}

TEST_F(Scheduler, TheFirstScanIsQueuedAtOnceAndTheNextOnlyAfterTheInterval) {
  ScanScheduler s(queue, 20ms, counting_scan(), still.clock());
  s.Start();
  ASSERT_TRUE(eventually([&] { return scans == 1 && s.pending() == 0; }));
  EXPECT_EQ(s.last_scan(), 1'700'000'000);
  // The clock stands still: the scan stays recent however often the scheduler wakes.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(scans, 1);
  still.ms += 2'000;
  ASSERT_TRUE(eventually([&] { return scans == 2; }));
  s.Stop();
}

TEST_F(Scheduler, AScanWaitingBehindATaskIsQueuedOnlyOnce) {
  std::shared_ptr<Task> busy = block_queue();
  ScanScheduler s(queue, 5ms, counting_scan(), still.clock());
  s.Start();
  ASSERT_TRUE(eventually([&] { return s.pending() == 1; }));
  std::this_thread::sleep_for(100ms);  // some twenty rounds of the scheduler
  EXPECT_EQ(s.pending(), 1);
  EXPECT_EQ(scans, 0);
  gate.release();
  ASSERT_TRUE(eventually([&] { return scans == 1 && s.pending() == 0; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(scans, 1) << "one scan queued, one scan run";
  s.Stop();
}

TEST_F(Scheduler, ACancelledScanClearsTheFlagSoScansGoOn) {
  std::shared_ptr<Task> busy = block_queue();
  ScanScheduler s(queue, 1h, counting_scan(), still.clock());
  s.schedule_scan();
  ASSERT_EQ(s.pending(), 1);
  // The scan's requester is empty: only the empty identifier matches it.
  for (int64_t id = 1; id <= Tasks::max_tasks; id++) {
    if (queue.Status(id).first == "waiting") queue.Cancel(id, "");
  }
  EXPECT_EQ(s.pending(), 0);
  gate.release();
  queue.Wait(busy->ID());
  EXPECT_EQ(scans, 0);
}

TEST_F(Scheduler, AScanThatFailsStillCompletes) {
  ScanScheduler s(
      queue, 1h, [](int64_t) { throw std::runtime_error("lxd unreachable"); }, still.clock());
  s.schedule_scan();
  ASSERT_TRUE(eventually([&] { return s.pending() == 0; }));
  EXPECT_EQ(s.last_scan(), 1'700'000'000);
}

TEST_F(Scheduler, StopDropsAWaitingScanAndReturnsAtOnceFromALongSleep) {
  std::shared_ptr<Task> busy = block_queue();
  {
    ScanScheduler s(queue, std::chrono::hours(24 * 365 * 200), counting_scan(), still.clock());
    s.Start();
    ASSERT_TRUE(eventually([&] { return s.pending() == 1; }));
    s.Stop();
    EXPECT_EQ(s.pending(), 0);
  }
  gate.release();
  queue.Wait(busy->ID());
  EXPECT_EQ(scans, 0);
}

TEST_F(Scheduler, StopWaitsForARunningScan) {
  Gate scanning, finish;
  std::atomic<bool> ended{false};
  ScanScheduler s(
      queue, 1h,
      [&](int64_t) {
        scanning.release();
        finish.wait();
        ended = true;
      },
      still.clock());
  s.Start();
  scanning.wait();
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    finish.release();
  });
  s.Stop();
  EXPECT_TRUE(ended);
  opener.join();
}

}  // namespace
}  // namespace vo::testing
