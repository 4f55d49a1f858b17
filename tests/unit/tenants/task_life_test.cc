// A task's life as the queue owns it: its journal row, its closing push and
// its "completed", in that order and once, and a group's one "completed"
// after its last member.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/store_fixture.h"
#include "store/tenant_tasks.h"
#include "tenants/tasks.h"

namespace vo::testing {
namespace {

using namespace std::chrono_literals;

// What a push found: its event ("completed" for a completion), its task, its
// addressee, and how many journal rows the store held as it went out.
struct Seen {
  std::string event;
  int64_t task_id = 0;
  std::string user_id;
  // Counted inside the notifier call, so it shows how many journal rows the store held at the
  // moment the push went out; the first test uses this to check whether the row was already
  // deleted before the closing push.
  size_t rows = 0;
};

// Fake notifier that turns every push into a Seen, reading the journal rows from the store as it
// does; a mutex guards the record so seen() can be read while pushes arrive.
class seeing_notifier : public TaskNotifier {
 public:
  void NotifyUserAndSystemOwners(const std::string& event, const std::string& user_id,
                                 const nlohmann::ordered_json& data) override {
    // The task identifier comes from the push payload's "task_id", or 0 when the payload has none;
    // the bodies below put it there through EndWith.
    see({event, data.value("task_id", int64_t{0}), user_id, ListTenantTasks().size()});
  }
  void NotifyCompleted(const std::string& user_id, int64_t task_id) override {
    see({"completed", task_id, user_id, ListTenantTasks().size()});
  }
  // Returns a copy taken under the lock, so callers can walk it without holding the mutex.
  std::vector<Seen> seen() const {
    std::lock_guard guard(mutex_);
    return seen_;
  }

 private:
  void see(Seen s) {
    std::lock_guard guard(mutex_);
    seen_.push_back(std::move(s));
  }
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

class TaskLife : public StoreTest {
 protected:
  std::shared_ptr<seeing_notifier> notifier = std::make_shared<seeing_notifier>();
  Tasks queue{notifier, [] { return std::chrono::steady_clock::now(); }};

  // Starts the task and waits up to ten seconds for it; the optional result is compared with an
  // expected state, so an empty result fails the assertion.
  std::optional<TaskState> run(const std::shared_ptr<Task>& task) {
    task->Start();
    return queue.Wait(task->ID(), 10s);
  }
};

// Both rows share the identifier "t-1", so the row taken over by a body can come back in place of
// the body's own row.
const TenantTask kRow{"t-1", "update", "alpha", "beta", "admin", true, ""};
const TenantTask kTakenOver{"t-1", "start", "alpha", "", "root", false, ""};

TEST_F(TaskLife, ABodysEndDeletesItsRowThenSendsItsClosingPushThenCompletedOnce) {
  struct Case {
    const char* name;
    bool announced;
    bool keep;
    bool quiet;
    bool raise;
    // The row the body's journal entry replaces, passed as the second argument of Journal.
    std::optional<TenantTask> superseded;
    TaskState state;
    std::vector<std::string> events;  // the pushes, in order
    size_t rows_at_closing;           // rows the store held as the closing push went
    std::vector<std::string> rows;    // the kinds of the rows left
  };
  // clang-format off
  const std::vector<Case> cases = {
      // name                                  announced keep  quiet  raise  superseded
      {"announced success",                    true,  false, false, false, std::nullopt,
       TaskState::Completed, {"done", "completed"}, 0, {}},
      {"row kept for the settlement",          true,  true,  false, false, std::nullopt,
       TaskState::Completed, {"done", "completed"}, 1, {"update"}},
      {"ended quietly",                        true,  false, true,  false, std::nullopt,
       TaskState::Completed, {"done"}, 0, {}},
      {"not announced",                        false, false, false, false, std::nullopt,
       TaskState::Completed, {"done"}, 0, {}},
      {"raised: the undo deletes the row",     true,  false, false, true,  std::nullopt,
       TaskState::Failed, {"error"}, 0, {}},
      {"raised: the row taken over is back",   true,  false, false, true,  kTakenOver,
       TaskState::Failed, {"error"}, 0, {"start"}},
  };
  // clang-format on

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The queue, notifier and store rows outlive each case, so every case first clears the journal
    // row for "t-1".
    ClearTenantTask(kRow.id);
    size_t before = notifier->seen().size();
    std::shared_ptr<Task> task = queue.Create(
        "update-container", "u-1",
        [&](Task& t) {
          t.Journal(kRow, c.superseded);
          if (c.keep) t.KeepJournal();
          if (c.quiet) t.EndQuietly();
          t.EndWith("done", {{"task_id", t.ID()}});
          // The raise comes after EndWith, yet the expected pushes are "error" rather than "done",
          // so a raising body never sends the closing push it was given.
          if (c.raise) throw NewError("no");
        },
        c.announced ? TaskOptions::Announced(kRow.id) : TaskOptions{kRow.id, 0, false, 0});
    ASSERT_EQ(run(task), c.state);
    std::vector<Seen> seen = notifier->seen();
    seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
    std::vector<std::string> events;
    for (const Seen& s : seen) {
      events.push_back(s.event);
      EXPECT_EQ(s.task_id, task->ID());
      EXPECT_EQ(s.user_id, "u-1");
      // The row count is checked only on the closing push; the "completed" that follows carries no
      // expectation for it.
      if (s.event == "done") {
        EXPECT_EQ(s.rows, c.rows_at_closing);
      }
    }
    EXPECT_EQ(events, c.events);
    std::vector<std::string> rows;
    for (const TenantTask& t : ListTenantTasks()) rows.push_back(t.kind);
    EXPECT_EQ(rows, c.rows);
  }
}

TEST_F(TaskLife, AGroupIsToldOnceAfterItsLastMemberAndNeverWhenItsLeaderFailed) {
  struct Case {
    const char* name;
    int members;
    bool raise;
    int completions;
  };
  const std::vector<Case> cases = {
      {"no member", 0, false, 1},
      {"two members", 2, false, 1},
      {"the leader raised after its members started", 2, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = notifier->seen().size();
    std::vector<int64_t> members;
    std::shared_ptr<Task> leader = queue.Create(
        "start-containers", "u-1",
        [&](Task& t) {
          for (int i = 0; i < c.members; ++i) {
            std::shared_ptr<Task> m = queue.Create(
                "start-container", "u-1", [](Task&) {}, TaskOptions::MemberOf(t.ID(), ""));
            members.push_back(m->ID());
            m->Start();
          }
          if (c.raise) throw NewError("no");
        },
        TaskOptions::Announced());
    run(leader);
    // Waiting for every member before reading the record makes sure a group completion sent after
    // the last member is already counted.
    for (int64_t m : members) ASSERT_EQ(queue.Wait(m, 10s), TaskState::Completed);
    std::vector<Seen> seen = notifier->seen();
    int completions = 0;
    for (size_t i = before; i < seen.size(); ++i) {
      if (seen[i].event != "completed") continue;
      ++completions;
      // Every "completed" must carry the leader's identifier, so members add none of their own.
      EXPECT_EQ(seen[i].task_id, leader->ID()) << "a member announces nothing of its own";
    }
    EXPECT_EQ(completions, c.completions);
  }
}

TEST_F(TaskLife, AMemberOfATaskWhoseBodyIsNotRunningJoinsNoGroup) {
  std::shared_ptr<Task> idle = queue.Create(
      "start-containers", "u-1", [](Task&) {}, TaskOptions::Announced());
  // The stray names the leader before the leader runs and is not started until the leader has
  // finished.
  std::shared_ptr<Task> stray = queue.Create(
      "start-container", "u-1", [](Task&) {}, TaskOptions::MemberOf(idle->ID(), ""));
  // The leader's completion does not wait for the stray task, still idle.
  ASSERT_EQ(run(idle), TaskState::Completed);
  // One push only, the leader's completion, sent without waiting for the stray.
  ASSERT_EQ(notifier->seen().size(), 1u);
  ASSERT_EQ(run(stray), TaskState::Completed);
  std::vector<Seen> seen = notifier->seen();
  // Still one push after the stray runs: the stray sends no completion, its own or the leader's.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].event, "completed");
  EXPECT_EQ(seen[0].task_id, idle->ID());
}

}  // namespace
}  // namespace vo::testing
