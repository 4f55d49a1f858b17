// The scan scheduler: when to queue the next scan.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/error.h"
#include "core/log.h"
#include "tenants/scan.h"

namespace vo {

struct ScanScheduler::state {
  state(Duration i, Scan s, Clock c) : interval(i), scan(std::move(s)), clock(std::move(c)) {}

  const Duration interval;
  const Scan scan;
  const Clock clock;
  // 1 from the moment a scan is queued until its body has ended.
  std::atomic<int32_t> pending{0};
  // Unix seconds of the last completed scan; 0 before the first.
  std::atomic<int64_t> last_scan{0};
  // The identifier of the scan task last queued; 0 for none.
  std::atomic<int64_t> task_id{0};

  std::mutex lock;
  std::condition_variable wake;
  bool stopping = false;  // under `lock`

  void completed() {
    pending.store(0);
    last_scan.store(std::chrono::floor<std::chrono::seconds>(clock().time_since_epoch()).count());
  }
};

namespace {

// Owned by the scan task's body: clears the pending flag when the body is
// dropped without having run (the task was cancelled or never made).
class unran_scan {
 public:
  explicit unran_scan(std::atomic<int32_t>& pending) : pending_(pending) {}
  ~unran_scan() {
    if (!ran_) pending_.store(0);
  }
  unran_scan(const unran_scan&) = delete;
  unran_scan& operator=(const unran_scan&) = delete;
  void running() { ran_ = true; }

 private:
  std::atomic<int32_t>& pending_;
  bool ran_ = false;
};

}  // namespace

ScanScheduler::ScanScheduler(Tasks& queue, Duration interval, Scan scan, Clock clock)
    : queue_(queue), state_(std::make_shared<state>(interval, std::move(scan), std::move(clock))) {}

ScanScheduler::~ScanScheduler() { Stop(); }

void ScanScheduler::Start() {
  if (thread_.joinable()) return;
  {
    std::lock_guard guard(state_->lock);
    if (state_->stopping) return;
  }
  thread_ = std::thread([this] { scan_scheduler(); });
}

void ScanScheduler::Stop() {
  {
    std::lock_guard guard(state_->lock);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  if (thread_.joinable()) thread_.join();
  // The scan is the system's own task (requester ""): a waiting one is
  // dropped, a running one is waited for.
  if (int64_t id = state_->task_id.exchange(0)) {
    queue_.Cancel(id, "");
    queue_.Wait(id);
  }
}

void ScanScheduler::schedule_scan() {
  state_->pending.store(1);
  std::shared_ptr<state> s = state_;
  auto guard = std::make_shared<unran_scan>(s->pending);
  std::shared_ptr<Task> task;
  Error refused = AsError([&] {
    task = queue_.Create("scan-containers", "", [s, guard](Task& self) {
      guard->running();
      // The flag is cleared after every scan, whatever it raised.
      Try([&] { s->scan(self.ID()); }).Catch([](const WrappedError& e) {
        log::Debug("Error while scanning containers: %v", e);
      });
      s->completed();
    });
  });
  // The refused body is gone; the guard goes with this frame and clears the flag.
  if (refused) {
    log::Debug("Error scheduling container scan: %v", *refused);
    return;
  }
  guard.reset();
  state_->task_id.store(task->ID());
  task->Start();
}

void ScanScheduler::scan_completed() { state_->completed(); }

bool ScanScheduler::scan_performed_recently() const {
  auto since = state_->clock() - state_->interval;
  int64_t second = std::chrono::floor<std::chrono::seconds>(since.time_since_epoch()).count();
  // Before the first scan nothing is recent, however long the interval.
  int64_t last = state_->last_scan.load();
  return last > 0 && last >= second;
}

int32_t ScanScheduler::pending() const { return state_->pending.load(); }

int64_t ScanScheduler::last_scan() const { return state_->last_scan.load(); }

void ScanScheduler::scan_scheduler() {
  // Waits are made in steps of at most an hour: a deadline a whole interval
  // ahead could pass the clock's range for the longest intervals.
  constexpr Duration kLongestWait = std::chrono::hours(1);
  std::unique_lock guard(state_->lock);
  while (!state_->stopping) {
    if (state_->pending.load() > 0 || scan_performed_recently()) {
      Duration left = state_->interval;
      while (left > Duration::zero() && !state_->stopping) {
        Duration step = std::min(left, kLongestWait);
        auto begun = std::chrono::steady_clock::now();
        state_->wake.wait_for(guard, step, [&] { return state_->stopping; });
        left -= std::chrono::steady_clock::now() - begun;
      }
      continue;
    }
    guard.unlock();
    schedule_scan();
    guard.lock();
  }
}

}  // namespace vo
