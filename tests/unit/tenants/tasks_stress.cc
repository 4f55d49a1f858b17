// Many threads create, start, cancel and query tasks whose bodies create,
// start, cancel and query further tasks. Run under ThreadSanitizer: no race,
// no deadlock (a watchdog aborts), one body at a time, and every task that was
// not cancelled ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "tenants/tasks.h"

namespace vo {
namespace {

using namespace std::chrono_literals;

// Counts only "error" pushes whose data holds both task_id and reason. The final check compares
// this count with the number of Failed tasks, so it expects exactly one such push per failure.
class counting_notifier : public TaskNotifier {
 public:
  void NotifyUserAndSystemOwners(const std::string& event, const std::string&,
                                 const nlohmann::ordered_json& data) override {
    if (event == "error" && data.contains("task_id") && data.contains("reason")) errors++;
  }
  std::atomic<int> errors{0};
};

// Aborts the process when the test has not finished in time: a deadlock
// would otherwise hang the run.
class Watchdog {
 public:
  // The thread sleeps until done_ is set or the limit passes. wait_for with a predicate returns
  // false only when the limit ran out with done_ still false, and then the run aborts with a
  // message instead of hanging. thread_ is declared last, so mutex_, cv_ and done_ already exist
  // when the lambda starts using them.
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock guard(mutex_);
          if (!cv_.wait_for(guard, limit, [&] { return done_; })) {
            std::fprintf(stderr, "watchdog: the task queue did not finish within %lld s\n",
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  // done_ is set under the mutex before the notify, so the watchdog thread either sees it in its
  // predicate or is woken after it. The join keeps the members alive until that thread has left.
  ~Watchdog() {
    {
      std::lock_guard guard(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The final check expects runs to be 0 for a cancelled task and 1 for a completed or failed one.
struct Record {
  std::string requester;
  int runs = 0;
  bool cancel_tried = false;  // by its own requester
};

class Registry {
 public:
  // A repeated identifier is reported as a failure, but its record is still replaced.
  void add(int64_t id, const std::string& requester) {
    std::lock_guard guard(mutex_);
    EXPECT_FALSE(records_.contains(id)) << "identifier " << id << " given twice";
    records_[id] = Record{requester};
  }
  // launch registers a task before starting it, so the record normally exists by the time its body
  // runs.
  void ran(int64_t id) {
    std::lock_guard guard(mutex_);
    records_[id].runs++;
  }
  void cancel_tried(int64_t id) {
    std::lock_guard guard(mutex_);
    records_[id].cancel_tried = true;
  }
  // A known identifier and its requester, drawn at random.
  std::optional<std::pair<int64_t, std::string>> any(std::mt19937& random) {
    std::lock_guard guard(mutex_);
    if (records_.empty()) return std::nullopt;
    auto it = records_.begin();
    std::advance(it, std::uniform_int_distribution<size_t>(0, records_.size() - 1)(random));
    return std::pair{it->first, it->second.requester};
  }
  // Returns a copy, so the caller can walk the records without holding the lock while bodies keep
  // adding to them.
  std::map<int64_t, Record> all() {
    std::lock_guard guard(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::map<int64_t, Record> records_;
};

// The empty requester is one of the choices. Some tasks therefore have no requester, and
// cancel_some can try the empty identifier on any task.
const std::vector<std::string> requesters = {"u0", "u1", "u2", ""};

struct Stress {
  std::shared_ptr<counting_notifier> notifier = std::make_shared<counting_notifier>();
  Tasks queue{notifier, [] { return std::chrono::steady_clock::now(); }};
  Registry registry;
  // running is the number of bodies executing right now; overlaps counts the bodies that found
  // another one already running; undone counts the undo actions that ran.
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> undone{0};

  // Cancels a random known task, with its own requester or another's.
  void cancel_some(std::mt19937& random) {
    auto known = registry.any(random);
    if (!known) return;
    bool own = random() % 2 == 0;
    // A random pick that happens to equal the task's requester also counts as an attempt by its
    // own requester, because the check that follows compares names and not the coin toss.
    std::string requester = own ? known->second : requesters[random() % requesters.size()];
    if (requester == known->second) registry.cancel_tried(known->first);
    queue.Cancel(known->first, requester);
  }

  void query_some(std::mt19937& random) {
    auto known = registry.any(random);
    // With no known task yet, identifier 0 is queried, which covers the unknown path. Only a
    // failed task may carry a message.
    auto [word, message] = queue.Status(known ? known->first : 0);
    EXPECT_FALSE(word.empty());
    if (word != "failed") {
      EXPECT_TRUE(message.empty()) << word << ": " << message;
    }
    // A zero timeout only polls. From inside a body it cannot block on a task that waits behind
    // that body.
    if (known) (void)queue.Wait(known->first, 0ms);
  }

  TaskBody body(int depth, unsigned seed) {
    return [this, depth, seed](Task& self) {
      // fetch_add returns the count before the increment, so a nonzero value means another body
      // was active.
      if (running.fetch_add(1) != 0) overlaps++;
      registry.ran(self.ID());
      std::mt19937 random(seed);
      // Each body registers three undo actions. The final check expects undone to equal 3 ×
      // failed, so these actions must run for failed tasks only.
      for (int i = 0; i < 3; i++) self.Undo([this] { undone++; });
      // Depths 0, 1 and 2 exist: each body below depth 2 launches 0 to 2 children at the next
      // depth.
      if (depth < 2) {
        for (int i = 0, n = static_cast<int>(random() % 3); i < n; i++) launch(depth + 1, random);
      }
      cancel_some(random);
      query_some(random);
      // The count drops before the possible throw, so failing bodies leave running as well.
      running.fetch_sub(1);
      if (random() % 4 == 0) throw NewError("step %d failed", depth);
    };
  }

  void launch(int depth, std::mt19937& random) {
    const std::string& requester = requesters[random() % requesters.size()];
    auto task = queue.Create(depth == 0 ? "start-containers" : "start-container", requester,
                             body(depth, static_cast<unsigned>(random())));
    // The task is registered before Start, so the final loop cannot miss a task that is able to
    // run.
    registry.add(task->ID(), requester);
    // About one task in ten is cancelled while still idle. It is marked first because the cancel
    // comes from its own requester.
    if (random() % 10 == 0) {
      registry.cancel_tried(task->ID());
      queue.Cancel(task->ID(), requester);  // idle: it never runs
    }
    task->Start();
  }
};

TEST(TasksStress, ManyThreadsAndNestedTasksNeitherRaceNorDeadlock) {
  // 8 client threads each launch 150 top-level tasks, plus their nested children.
  Watchdog watchdog(480s);
  Stress stress;
  std::vector<std::thread> clients;
  for (unsigned t = 0; t < 8; t++) {
    clients.emplace_back([&stress, t] {
      // Fixed seeds make the random draws repeatable, but the thread interleaving still differs
      // from run to run.
      std::mt19937 random(1000 + t);
      for (int i = 0; i < 150; i++) {
        stress.launch(0, random);
        stress.cancel_some(random);
        stress.query_some(random);
      }
    });
  }
  for (auto& c : clients) c.join();

  // Tasks started by bodies are registered before they start, so once every
  // known task has ended no further one can appear.
  std::map<int64_t, Record> records;
  for (bool more = true; more;) {
    records = stress.registry.all();
    for (auto& [id, record] : records) {
      // Each wait may take up to 300 s, and the 480 s watchdog bounds the whole phase.
      auto state = stress.queue.Wait(id, 300s);
      ASSERT_TRUE(state.has_value()) << "task " << id << " never ended";
    }
    // Records only grow, so a different size means that bodies registered new tasks during this
    // pass.
    more = stress.registry.all().size() != records.size();
  }
  records = stress.registry.all();

  int failed = 0, cancelled = 0, completed = 0;
  for (auto& [id, record] : records) {
    // Every task has ended by now, so a zero-timeout Wait gives its final state.
    auto state = *stress.queue.Wait(id, 0ms);
    switch (state) {
      case TaskState::Cancelled:
        cancelled++;
        // A cancelled task must have had a cancel from its own requester, and it must never have
        // run.
        EXPECT_TRUE(record.cancel_tried) << "task " << id << " cancelled by nobody entitled to";
        EXPECT_EQ(record.runs, 0) << "cancelled task " << id << " ran";
        break;
      case TaskState::Completed:
      case TaskState::Failed:
        (state == TaskState::Failed ? failed : completed)++;
        EXPECT_EQ(record.runs, 1) << "task " << id;
        break;
      // Idle, Waiting and Active must not appear after Wait has reported an end.
      default: ADD_FAILURE() << "task " << id << " ended in state " << task_state_word(state);
    }
  }
  EXPECT_EQ(stress.overlaps.load(), 0) << "two bodies ran at once";
  EXPECT_EQ(stress.notifier->errors.load(), failed);
  EXPECT_EQ(stress.undone.load(), 3 * failed);
  EXPECT_GT(completed, 0);
  EXPECT_GT(failed, 0);
  EXPECT_GT(cancelled, 0);
  std::printf("%zu tasks: %d completed, %d failed, %d cancelled\n", records.size(), completed, failed, cancelled);
}

}  // namespace
}  // namespace vo
