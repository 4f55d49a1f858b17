/*
 * Unit tests for the task queue and its error pushes. The fixture builds a queue around a notifier
 * that records each push and a fake clock that moves only through advance, which lets tests drive
 * the two-hour pruning directly. Gate holds a body until the test opens it. Journal records the
 * order in which bodies and undo actions ran and whether two bodies overlapped. recording_link and
 * table_sessions stand in for console connections and their users, so the pushes can be followed
 * through a Hub. The tests cover run order, undo passes, error text, cancellation, release of
 * captures, status words, pruning, tenants, identifier limits and debug lines.
 */
#include "tenants/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "core/error.h"
#include "core/log.h"
#include "kit/swap.h"
#include "server/hub.h"

namespace vo {
namespace {

using namespace std::chrono_literals;

struct Push {
  std::string event, user_id;
  nlohmann::ordered_json data;
};

// The queue calls this from its own thread while the test reads pushes(), hence the lock on both
// sides.
class recording_notifier : public TaskNotifier {
 public:
  void NotifyUserAndSystemOwners(const std::string& event, const std::string& user_id,
                                 const nlohmann::ordered_json& data) override {
    std::lock_guard guard(mutex_);
    pushes_.push_back({event, user_id, data});
  }
  std::vector<Push> pushes() const {
    std::lock_guard guard(mutex_);
    return pushes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Push> pushes_;
};

// A clock that moves only when the test says so.
class fake_clock {
 public:
  std::chrono::steady_clock::time_point now() const {
    std::lock_guard guard(mutex_);
    return now_;
  }
  void advance(std::chrono::seconds by) {
    std::lock_guard guard(mutex_);
    now_ += by;
  }
  TaskClock function() {
    return [this] { return now(); };
  }

 private:
  mutable std::mutex mutex_;
  // Starts at a fixed point 1000 hours after the clock's epoch and moves only through advance.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1000h;
};

// A one-way signal a body can wait on.
class Gate {
 public:
  void open() {
    std::lock_guard guard(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false if the gate is still closed after 10 s, so a broken test fails instead of
  // hanging.
  bool wait() {
    std::unique_lock guard(mutex_);
    return cv_.wait_for(guard, 10s, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The order in which bodies and undo actions ran, and whether two ever overlapped.
class Journal {
 public:
  // A nonzero previous count means another body was already inside. The 2 ms sleep in leave widens
  // the window in which an overlapping body would be caught.
  void enter(const std::string& what) {
    if (running_.fetch_add(1) != 0) overlaps_++;
    add(what);
  }
  void leave() {
    std::this_thread::sleep_for(2ms);
    running_.fetch_sub(1);
  }
  void add(const std::string& what) {
    std::lock_guard guard(mutex_);
    entries_.push_back(what);
  }
  std::vector<std::string> entries() const {
    std::lock_guard guard(mutex_);
    return entries_;
  }
  int overlaps() const { return overlaps_.load(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
  std::atomic<int> running_{0};
  std::atomic<int> overlaps_{0};
};

class TasksTest : public ::testing::Test {
 protected:
  std::shared_ptr<recording_notifier> notifier = std::make_shared<recording_notifier>();
  fake_clock clock;
  // queue is declared after notifier and clock, so both exist when it is built. It is also
  // destroyed before them.
  Tasks queue{notifier, clock.function()};

  // The state a task ended in; fails the test when it does not end soon.
  TaskState ended(int64_t id) {
    auto state = queue.Wait(id, 10s);
    EXPECT_TRUE(state.has_value()) << "task " << id << " did not end";
    return state.value_or(TaskState::Idle);
  }
  std::string word(int64_t id) const { return queue.Status(id).first; }
};

TEST_F(TasksTest, BodiesRunInStartOrderOneAtATimeAndTasksStartedByABodyWaitBehindIt) {
  for (bool first_fails : {false, true}) {
    SCOPED_TRACE(first_fails ? "the first body raises" : "the first body returns");
    Journal journal;
    Gate children_started, release_first;
    std::vector<int64_t> ids(5);
    // Each later body checks that the task before it had fully ended (its
    // completion or undo step done) before it became active.
    auto body = [&](std::string name, int before) {
      return [&, name, before](Task&) {
        journal.enter(name);
        EXPECT_EQ(word(ids[before]), before == 0 && first_fails ? "failed" : "completed") << name;
        journal.leave();
      };
    };
    auto first = queue.Create("start-containers", "u1", [&](Task& self) {
      journal.enter("A");
      self.Undo([&journal] { journal.add("undo A"); });
      auto b = queue.Create("start-container", "u1", body("B", 0));
      auto c = queue.Create("start-container", "u1", body("C", 1));
      ids[1] = b->ID();
      ids[2] = c->ID();
      b->Start();
      c->Start();
      // The gate opens only after B and C have started, so X and Y, which the test starts next,
      // are queued behind them.
      children_started.open();
      EXPECT_TRUE(release_first.wait());
      journal.leave();
      // A raises after leaving the journal. Its undo action must then run before B starts, as the
      // expected order shows.
      if (first_fails) throw std::string("batch check failed");
    });
    ids[0] = first->ID();
    first->Start();
    ASSERT_TRUE(children_started.wait());
    auto x = queue.Create("stop-container", "u2", body("X", 2));
    auto y = queue.Create("stop-container", "u2", body("Y", 3));
    ids[3] = x->ID();
    ids[4] = y->ID();
    x->Start();
    y->Start();
    // A child started by a body that is still running waits behind that body.
    EXPECT_EQ(word(ids[0]), "active");
    for (int i = 1; i < 5; i++) EXPECT_EQ(word(ids[i]), "waiting");
    release_first.open();
    for (int64_t id : ids) ended(id);

    std::vector<std::string> want = {"A", "B", "C", "X", "Y"};
    // In the failing round, the undo pass of A sits between A and B.
    if (first_fails) want.insert(want.begin() + 1, "undo A");
    EXPECT_EQ(journal.entries(), want);
    EXPECT_EQ(journal.overlaps(), 0);
  }
}

TEST_F(TasksTest, AStartOfAnUnknownOrAlreadyStartedTaskChangesNothing) {
  std::atomic<int> runs{0};
  auto task = queue.Create("remove-container", "u1", [&](Task&) { runs++; });
  // Identifiers run from 1 to 99999, as a later test shows, so this one is never a task.
  queue.Start(4242424);  // never a task identifier
  EXPECT_EQ(word(task->ID()), "idle");
  task->Start();
  task->Start();
  EXPECT_EQ(ended(task->ID()), TaskState::Completed);
  task->Start();
  queue.Start(task->ID());
  EXPECT_EQ(ended(task->ID()), TaskState::Completed);
  EXPECT_EQ(runs.load(), 1);
  // A task that completes produces no push.
  EXPECT_TRUE(notifier->pushes().empty()) << "the queue pushes only failures";
}

// An undo action that raises is an ERROR record, and the actions registered
// before it still run.
TEST_F(TasksTest, UndoActionsRunLastFirstAndARaisingOneDoesNotStopTheRest) {
  struct Case {
    const char* name;
    // An empty string instead registers no undo actions at all.
    const char* raising_undo;  // nullptr: none raises
    std::vector<std::string> undone;
  };
  std::vector<Case> cases = {
      {"every undo action runs", nullptr, {"C", "B", "A"}},
      {"B raises, and A still runs", "B", {"C", "B", "A"}},
      {"no undo actions at all", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Capture records(true);
    Journal journal;
    auto resource = std::make_shared<std::string>("held by the undo actions");
    std::weak_ptr<std::string> watch = resource;
    // This is false only for the case with the empty string.
    bool register_any = c.raising_undo == nullptr || *c.raising_undo != '\0';
    auto task = queue.Create("update-container", "u1", [&, resource, c, register_any](Task& self) {
      for (std::string step : {"A", "B", "C"}) {
        // The actions own copies of the body's locals: they run after the
        // body's frame is gone.
        if (register_any)
          self.Undo([&journal, step, resource, raising = std::string(c.raising_undo ? c.raising_undo : "")] {
            journal.add(step + " " + *resource);
            // In the raising case, C runs first, then B throws, and A still runs; this gives C, B,
            // A.
            if (step == raising) throw NewError("undo %s broke", step);
          });
      }
      throw NewError("Container must be running to rename it");
    });
    // After the reset, only the body and the undo actions keep the string alive. An expired watch
    // therefore proves the queue dropped them.
    resource.reset();
    task->Start();
    ASSERT_EQ(ended(task->ID()), TaskState::Failed);

    std::vector<std::string> want;
    for (const auto& step : c.undone) want.push_back(step + " held by the undo actions");
    EXPECT_EQ(journal.entries(), want);
    // The task's error is the body's error, not the undo action's.
    EXPECT_EQ(queue.Status(task->ID()),
              (std::pair<std::string, std::string>{"failed", "Container must be running to rename it"}));
    EXPECT_TRUE(watch.expired()) << "the finished task still holds what its body and undo actions captured";
    auto pushes = notifier->pushes();
    ASSERT_FALSE(pushes.empty());
    EXPECT_EQ(pushes.back().data["reason"], "Container must be running to rename it");
    std::vector<nlohmann::ordered_json> errors;
    for (const auto& r : records.records())
      if (r.value("level", "") == "ERROR") errors.push_back(r);
    if (c.raising_undo && *c.raising_undo) {
      ASSERT_EQ(errors.size(), 1u);
      // The time is copied from the actual record since it cannot be known in advance. Dumps are
      // compared, so with ordered_json the key order is checked as well.
      nlohmann::ordered_json record = {{"time", errors[0]["time"]},
                                       {"level", "ERROR"},
                                       {"msg", ""},
                                       {"category", "CONFIGURATION"},
                                       {"event", "task-undo-failed"},
                                       {"task", "update-container"},
                                       {"task_id", task->ID()},
                                       {"reason", "Container must be running to rename it"},
                                       {"error", "undo B broke"}};
      EXPECT_EQ(errors[0].dump(), record.dump());
    } else {
      EXPECT_TRUE(errors.empty());
    }
  }
}

// An action registered with UndoIfClean (a task's journal row, say) is left
// out once an action before it in the pass raised, and runs otherwise.
TEST_F(TasksTest, AnUndoIfCleanActionRunsOnlyWhenTheActionsBeforeItSucceeded) {
  for (bool raise : {false, true}) {
    SCOPED_TRACE(raise ? "B raises" : "none raises");
    testing::Capture records(true);
    Journal journal;
    auto task = queue.Create("create-container", "u1", [&journal, raise](Task& self) {
      // Registered first, so it runs last, after B and A. It is skipped when B raises.
      self.UndoIfClean([&journal] { journal.add("clear the record"); });
      self.Undo([&journal] { journal.add("A"); });
      self.Undo([&journal, raise] {
        journal.add("B");
        if (raise) throw NewError("undo B broke");
      });
      throw NewError("step failed");
    });
    task->Start();
    ASSERT_EQ(ended(task->ID()), TaskState::Failed);
    std::vector<std::string> want = {"B", "A"};
    if (!raise) want.push_back("clear the record");
    EXPECT_EQ(journal.entries(), want);
  }
}

TEST_F(TasksTest, WhateverABodyRaisesBecomesTheTaskError) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"a text", [] { throw std::string("plain text"); }, "plain text"},
      {"a C text", [] { throw "C text"; }, "C text"},
      {"an error value", [] { throw NewError("Tenant %s does not exist", "t1"); }, "Tenant t1 does not exist"},
      {"a library exception", [] { throw std::runtime_error("library says no"); }, "library says no"},
      {"a bad index", [] { (void)std::vector<int>{}.at(3); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = queue.Create("create-container", "u1", [raise = c.raise](Task&) { raise(); });
    task->Start();
    ASSERT_EQ(ended(task->ID()), TaskState::Failed);
    auto [state, message] = queue.Status(task->ID());
    EXPECT_EQ(state, "failed");
    // For the bad index, only the mention of "vector" is required, because the exact
    // std::out_of_range text differs between standard libraries.
    if (c.reason.empty())
      EXPECT_NE(message.find("vector"), std::string::npos) << message;
    else
      EXPECT_EQ(message, c.reason);
  }
  // The process goes on, and so does the queue.
  auto after = queue.Create("create-container", "u1", [](Task&) {});
  after->Start();
  EXPECT_EQ(ended(after->ID()), TaskState::Completed);
}

TEST_F(TasksTest, TheErrorPushCarriesTheRequesterTheTaskAndTheReason) {
  // user_id must equal the requester even when it is empty.
  for (std::string requester : {"5a0c2c1e-7d2b-4a8b-9c3e-1f2e3d4c5b6a", ""}) {
    auto before = notifier->pushes().size();
    auto task = queue.Create("scan-containers", requester, [](Task&) { throw std::string("lxd unreachable"); });
    task->Start();
    ASSERT_EQ(ended(task->ID()), TaskState::Failed);
    auto pushes = notifier->pushes();
    ASSERT_EQ(pushes.size(), before + 1);
    EXPECT_EQ(pushes.back().event, "error");
    EXPECT_EQ(pushes.back().user_id, requester);
    // Comparing dumps checks the key order too: reason first, then task_id.
    EXPECT_EQ(pushes.back().data.dump(),
              nlohmann::ordered_json({{"reason", "lxd unreachable"}, {"task_id", task->ID()}}).dump());
  }
}

// What one console connection was sent.
class recording_link : public ClientLink {
 public:
  void Send(std::string text, std::string) override {
    std::lock_guard guard(mutex_);
    sent_.push_back(std::move(text));
  }
  void Close() override {}
  std::vector<std::string> sent() const {
    std::lock_guard guard(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

// The users of the connections, by connection identifier.
class table_sessions : public ClientSessions {
 public:
  explicit table_sessions(std::map<std::string, ClientUser> users) : users_(std::move(users)) {}
  // An unknown connection gets a default ClientUser, and Authenticated is false for it.
  ClientUser UserOf(const Client& client) override {
    auto it = users_.find(client.id());
    return it == users_.end() ? ClientUser{} : it->second;
  }
  bool Authenticated(const Client& client) override { return users_.contains(client.id()); }
  void Logout(Client&) override {}

 private:
  std::map<std::string, ClientUser> users_;
};

// The expected sets show that both connections whose user has the number 1 get every push. u7 gets
// only its own task's push, while users with 3 for someone else, with 4, or absent from the table
// (anonymous) get nothing.
TEST(TasksHub, TheErrorPushReachesTheRequesterAndTheSystemOwnersAndNoUnauthenticatedConnection) {
  // Connections by name; a name missing from the sessions never logged in.
  table_sessions sessions({{"owner", {"o1", 1}},
                           {"second-owner", {"", 1}},
                           {"requester", {"u7", 3}},
                           {"other-user", {"u8", 3}},
                           {"transient", {"", 4}}});
  // sessions is installed as client_sessions for the rest of this scope.
  testing::ScopedSwap installed(client_sessions, static_cast<ClientSessions*>(&sessions));
  Hub hub;
  std::map<std::string, std::shared_ptr<recording_link>> links;
  for (std::string name : {"owner", "second-owner", "requester", "other-user", "transient", "anonymous"}) {
    links[name] = std::make_shared<recording_link>();
    hub.add_client(std::make_shared<Client>(name, "10.199.0.5", links[name]));
  }
  Tasks queue(hub_task_notifier(hub), [] { return std::chrono::steady_clock::now(); });

  struct Case {
    std::string requester;
    std::set<std::string> reached;
  };
  std::vector<Case> cases = {
      {"u7", {"owner", "second-owner", "requester"}}, {"", {"owner", "second-owner"}},  // the scan: System Owners only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("requester \"" + c.requester + "\"");
    std::map<std::string, size_t> before;
    // Counts taken before each case, so only the messages of that task are compared.
    for (auto& [name, link] : links) before[name] = link->sent().size();
    auto task = queue.Create("scan-containers", c.requester, [](Task&) { throw std::string("lxd unreachable"); });
    task->Start();
    ASSERT_EQ(queue.Wait(task->ID(), 10s), TaskState::Failed);
    // The expected frame puts data first, with reason before task_id, and the event after it.
    std::string want =
        Format("{\"data\":{\"reason\":\"lxd unreachable\",\"task_id\":%d},\"event\":\"error\"}", task->ID());
    for (auto& [name, link] : links) {
      auto sent = link->sent();
      std::vector<std::string> got(sent.begin() + static_cast<std::ptrdiff_t>(before[name]), sent.end());
      if (c.reached.contains(name))
        EXPECT_EQ(got, std::vector<std::string>{want}) << name;
      else
        EXPECT_TRUE(got.empty()) << name << " got " << ToText(got);
    }
  }
}

TEST_F(TasksTest, ACancelledWaitingTaskNeverRunsAndOnlyItsRequesterMayCancel) {
  Journal journal;
  Gate release;
  auto blocker = queue.Create("create-container", "u1", [&](Task&) {
    journal.enter("blocker");
    EXPECT_TRUE(release.wait());
    journal.leave();
  });
  auto make = [&](std::string name, std::string requester) {
    return queue.Create("start-container", requester, [&journal, name](Task&) {
      journal.enter(name);
      journal.leave();
    });
  };
  auto w1 = make("w1", "u1"), w2 = make("w2", "u1"), w3 = make("w3", "u1"), scan = make("scan", "");
  auto idle = make("idle", "u1"), foreign = make("foreign", "u2");
  blocker->Start();
  // All of these start while the blocker is active, so each waits behind it; idle is never
  // started.
  for (auto& t : {w1, w2, w3, scan, foreign}) t->Start();

  struct Case {
    std::shared_ptr<Task> task;
    std::string requester;
    std::string want;
  };
  std::vector<Case> cases = {
      {w2, "u2", "waiting"},      // another user's identifier
      {w2, "U1", "waiting"},      // compared exactly
      {w2, "", "waiting"},        // an empty identifier is not a wildcard
      {blocker, "u1", "active"},  // already running
      {w2, "u1", "cancelled"},    // waiting: cancelled, leaves the list
      {w2, "u1", "cancelled"},    // again: nothing more happens
      {scan, "u1", "waiting"},    // the scan's requester is empty
      {scan, "", "cancelled"},    // and only the empty identifier matches it
      {idle, "u1", "cancelled"},  // idle: cancelled before it was ever queued
      {foreign, "u1", "waiting"},
  };
  for (const Case& c : cases) {
    queue.Cancel(c.task->ID(), c.requester);
    EXPECT_EQ(word(c.task->ID()), c.want) << "cancel by \"" << c.requester << "\"";
  }
  queue.Cancel(4242424, "u1");  // unknown: nothing, no error

  // A waiter learns at once that a cancelled task will never run, while the
  // queue is still busy with the blocker.
  EXPECT_EQ(queue.Wait(w2->ID(), 0ms), TaskState::Cancelled);
  EXPECT_EQ(queue.Wait(scan->ID(), 0ms), TaskState::Cancelled);
  // w1 is still waiting behind the blocker, so a zero-timeout Wait finds no end yet.
  EXPECT_EQ(queue.Wait(w1->ID(), 0ms), std::nullopt) << "w1 has not ended yet";

  idle->Start();  // a cancelled task is not queued again
  release.open();
  for (auto& t : {blocker, w1, w3, foreign}) EXPECT_EQ(ended(t->ID()), TaskState::Completed);
  // The cancelled w2 and scan and the never-queued idle never ran.
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"blocker", "w1", "w3", "foreign"}));

  queue.Cancel(w1->ID(), "u1");  // finished: nothing
  EXPECT_EQ(word(w1->ID()), "completed");
  EXPECT_EQ(word(idle->ID()), "cancelled");
}

// A capture that notes the task's state word when it is released, as a
// batch's count of its sub-tasks does.
struct ReleaseWitness {
  const Tasks& queue;
  std::shared_ptr<int64_t> id;
  std::shared_ptr<std::string> seen;
  // Reads the state word at the moment the last owner of the capture lets go of it.
  ~ReleaseWitness() { *seen = queue.Status(*id).first; }
};

TEST_F(TasksTest, WhatABodyCapturedGoesAfterTheEndIsRecordedAndBeforeAWaiterReturns) {
  struct Case {
    const char* name;
    bool raises;
    bool cancel;
    const char* want;
  };
  for (const Case& c : {Case{"completes", false, false, "completed"}, Case{"raises", true, false, "failed"},
                        Case{"cancelled", false, true, "cancelled"}}) {
    SCOPED_TRACE(c.name);
    auto id = std::make_shared<int64_t>(0);
    auto seen = std::make_shared<std::string>();
    // After the reset, the copy inside the body's lambda is the only owner.
    auto witness = std::make_shared<ReleaseWitness>(ReleaseWitness{queue, id, seen});
    std::weak_ptr<ReleaseWitness> watch = witness;
    auto task = queue.Create("stop-container", "u1", [witness, raises = c.raises](Task&) {
      if (raises) throw NewError("Container not found");
    });
    witness.reset();
    *id = task->ID();
    if (c.cancel)
      queue.Cancel(task->ID(), "u1");
    else
      task->Start();
    ASSERT_TRUE(queue.Wait(task->ID(), 10s).has_value());
    // An expired watch after Wait returns means the captures were released before the waiter
    // returned. seen shows the final word was already recorded at that moment.
    EXPECT_TRUE(watch.expired()) << "the waiter returned before the captures went";
    EXPECT_EQ(*seen, c.want) << "the captures went before the end was recorded";
  }
}

TEST_F(TasksTest, StatusGivesTheStateWordAndAFailedTasksError) {
  Gate release;
  auto active = queue.Create("update-container", "u1", [&](Task&) { EXPECT_TRUE(release.wait()); });
  auto waiting = queue.Create("update-container", "u1", [](Task&) {});
  auto idle = queue.Create("update-container", "u1", [](Task&) {});
  auto cancelled = queue.Create("update-container", "u1", [](Task&) {});
  active->Start();
  waiting->Start();
  queue.Cancel(cancelled->ID(), "u1");
  using Status = std::pair<std::string, std::string>;
  EXPECT_EQ(queue.Status(active->ID()), (Status{"active", ""}));
  EXPECT_EQ(queue.Status(waiting->ID()), (Status{"waiting", ""}));
  EXPECT_EQ(queue.Status(idle->ID()), (Status{"idle", ""}));
  EXPECT_EQ(queue.Status(cancelled->ID()), (Status{"cancelled", ""}));
  // Identifier 0 is never given out, so it reads as unknown and Wait returns no state at once.
  EXPECT_EQ(queue.Status(0), (Status{"unknown", ""}));
  EXPECT_EQ(queue.Wait(0), std::nullopt);
  release.open();
  // waiting runs only after active ends, so its end implies that active has ended too.
  EXPECT_EQ(ended(waiting->ID()), TaskState::Completed);
  EXPECT_EQ(queue.Status(active->ID()), (Status{"completed", ""}));

  std::vector<std::pair<TaskState, std::string>> words = {
      {TaskState::Idle, "idle"},           {TaskState::Waiting, "waiting"}, {TaskState::Active, "active"},
      {TaskState::Completed, "completed"}, {TaskState::Failed, "failed"},   {TaskState::Cancelled, "cancelled"}};
  for (auto& [state, text] : words) EXPECT_STREQ(task_state_word(state), text.c_str());
  // Fixes Cancelled at 5, which pins the order of the enumerators.
  EXPECT_EQ(static_cast<int>(TaskState::Cancelled), 5);
}

TEST_F(TasksTest, AFinishedTaskIsForgottenByTheFirstStartAfterTwoHours) {
  auto completed = queue.Create("start-container", "u1", [](Task&) {});
  auto failed = queue.Create("stop-container", "u1", [](Task&) { throw std::string("no"); });
  auto cancelled = queue.Create("stop-container", "u1", [](Task&) {});
  auto idle = queue.Create("stop-container", "u1", [](Task&) {});
  completed->Start();
  failed->Start();
  queue.Cancel(cancelled->ID(), "u1");
  ended(failed->ID());
  std::vector<std::shared_ptr<Task>> finished = {completed, failed, cancelled};

  // At 7199 s the first three tasks are just under two hours old, and a Start leaves them.
  clock.advance(7199s);
  auto later = queue.Create("start-container", "u1", [](Task&) {});
  later->Start();
  ended(later->ID());
  for (auto& t : finished) EXPECT_NE(word(t->ID()), "unknown") << "pruned before two hours";

  // Now they are 7201 s old, but only a Start prunes.
  clock.advance(2s);
  for (auto& t : finished) EXPECT_NE(word(t->ID()), "unknown") << "pruned without a Start";
  queue.Start(4242424);  // any Start prunes, even of an unknown identifier
  for (auto& t : finished) EXPECT_EQ(queue.Status(t->ID()), (std::pair<std::string, std::string>{"unknown", ""}));
  EXPECT_EQ(queue.Wait(completed->ID(), 0ms), std::nullopt);
  // later finished at the 7199 s mark, so it is only 2 s old here.
  EXPECT_EQ(word(later->ID()), "completed") << "finished only 2 s ago";
  EXPECT_EQ(word(idle->ID()), "idle") << "a task never started is never pruned";

  // By now later is 7201 s old, and the Start of last prunes it.
  clock.advance(7201s);
  auto last = queue.Create("start-container", "u1", [](Task&) {});
  last->Start();
  ended(last->ID());
  EXPECT_EQ(word(later->ID()), "unknown");
  EXPECT_EQ(word(idle->ID()), "idle");
}

TEST_F(TasksTest, ATaskGivesTheTenantItActsOnUntilItIsForgotten) {
  // The fourth argument names the tenant; without it TenantOf gives the empty string.
  auto on_tenant = queue.Create(
      "stop-container", "u1", [](Task&) {}, "t-1");
  auto on_none = queue.Create("scan-containers", "", [](Task&) {});
  EXPECT_EQ(queue.TenantOf(on_tenant->ID()), "t-1");
  EXPECT_EQ(queue.TenantOf(on_none->ID()), "");
  EXPECT_EQ(queue.TenantOf(0), "");
  on_tenant->Start();
  ended(on_tenant->ID());
  EXPECT_EQ(queue.TenantOf(on_tenant->ID()), "t-1");
  clock.advance(7201s);
  // Starting on_none prunes on_tenant, which finished 7201 s earlier, and with it its tenant.
  queue.Start(on_none->ID());
  ended(on_none->ID());
  EXPECT_EQ(queue.TenantOf(on_tenant->ID()), "");
}

TEST_F(TasksTest, IdentifiersAreDistinctWithinRangeExhaustionRaisesAndAFreedOneIsReused) {
  auto first = queue.Create("start-container", "u1", [](Task&) {});
  first->Start();
  ASSERT_EQ(ended(first->ID()), TaskState::Completed);
  std::set<int64_t> ids = {first->ID()};
  // These tasks are never started, so they are never pruned. Together with first they fill every
  // identifier from 1 to 99999.
  for (int64_t i = 1; i < Tasks::max_tasks; i++) ids.insert(queue.Create("scan-containers", "", nullptr)->ID());
  EXPECT_EQ(static_cast<int64_t>(ids.size()), Tasks::max_tasks);
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), 99999);
  std::optional<std::string> raised;
  Try([&] { queue.Create("create-container", "u1", [](Task&) {}); }).Catch([&](const WrappedError& e) {
    raised = e.message();
  });
  EXPECT_EQ(raised, "Too many tasks");

  // Pruning frees the finished task's identifier, the only one left.
  clock.advance(7201s);
  // Start(0) prunes. first is the only finished task, so its identifier is the one freed.
  queue.Start(0);
  auto reused = queue.Create("create-container", "u1", [](Task&) {});
  ASSERT_EQ(reused->ID(), first->ID());
  // first now names the reused identifier, but its Start must not start the new task.
  first->Start();  // the old handle does not start the newer task
  EXPECT_EQ(word(reused->ID()), "idle");
}

TEST_F(TasksTest, WritesItsDebugLines) {
  testing::Capture records(true);
  // The debug lines go to a temporary file so they can be read back. Debug mode and stderr are
  // restored afterwards, so later tests are unaffected.
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  log::SetDebugOutput(out);
  log::debug = true;
  auto good = queue.Create("create-container", "u1", [](Task&) {});
  auto bad = queue.Create("update-container", "u1", [](Task& self) {
    self.Undo([] { throw std::string("undo broke"); });
    throw NewError("boom");
  });
  good->Start();
  bad->Start();
  ended(good->ID());
  ended(bad->ID());
  log::debug = false;
  log::SetDebugOutput(stderr);

  std::string text;
  std::rewind(out);
  for (int ch; (ch = std::fgetc(out)) != EOF;) text += static_cast<char>(ch);
  std::fclose(out);
  // Each expected line starts with a space, so it matches whatever prefix the log writes before
  // the text.
  for (const char* line :
       {" Task create-container completed\n", " Reverting task update-container due to error: boom\n",
        " Error while reverting task update-container: undo broke\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
}

}  // namespace
}  // namespace vo
