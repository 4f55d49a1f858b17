// The task queue: every long tenant operation runs as a task of one
// process-wide queue, one body at a time, in the order the tasks were started.
// The queue owns a task's life; the body is only its steps.
//
// A body registers undo actions as it goes (`Task::Undo`); when it raises, the
// queue runs them from the last registered to the first, marks the task failed
// and pushes the event "error" {"task_id", "reason"} to the requester and the
// System Owners. An undo action that raises does not end the pass: it is
// written to the debug log and as the ERROR record {"category":
// "CONFIGURATION", "event": "task-undo-failed", "task": the task's name,
// "task_id", "reason": the body's error, "error": the action's}, and the
// action registered before it runs next. So an action that may act only once
// a later-registered one (which runs first) has succeeded checks that itself,
// or the two are one action.
//
// A task's end, when its body returns, in this order: its row in the journal
// of tenant tasks is deleted (`Task::Journal`), its closing push goes out
// (`Task::EndWith`), then, for a task made `announced`, the push {"status":
// "completed", "task_id"} to the requester and the System Owners; only then
// is it completed and the next task's turn comes. A task made as a member of
// an announced task's group (a batch's sub-task) announces nothing itself:
// the group's one "completed" goes out once the leader's body has returned
// and every member has ended (run, whatever its outcome, cancelled before it
// ran, or dropped without a thread). A leader that fails, is cancelled or
// ends quietly (`Task::EndQuietly`) announces nothing.
//
// The journal rows of tasks and of the steps inside them (`StepJournal`) are
// written and deleted here; no body writes one itself. Only the settlement
// of a row that a killed process left writes rows of its own
// (tenants/recovery.h).
//
// Finished tasks (completed, failed, cancelled) stay for two hours for
// `Status` and are removed by the first `Start` after that.
//
// Thread-safe: one reader-writer lock guards the whole queue; `Status` and
// `Wait` read under it, every other operation writes. Bodies and undo actions
// run without it, so a body may create, start, cancel and query tasks. The
// "error" push (and a group's "completed" when its last member ended without
// a thread) is sent while the queue lock is held: lock order is queue, then
// hub, then connection, then store, so no caller may hold a store lock (or a
// connection's lock) while it calls into the queue. No body runs under the
// lock, and a task's journal row and its closing and "completed" pushes are
// written before the queue lock is taken.
//
// Threads: one detached thread per running body; the task's completion or undo
// pass runs on that same thread after the body. At most one body or undo pass
// runs at any time: a task stays the active one until its completion or undo
// step has finished. Nothing raised by a body or an undo action leaves its
// thread. Tasks still waiting or running when the process ends are lost.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "store/tenant_tasks.h"

namespace vo {

// The state of a task; the numbers are part of the system's vocabulary.
enum class TaskState : int {
  Idle = 0,       // created, not yet started
  Waiting = 1,    // started, in the waiting list
  Active = 2,     // its body (then its completion or undo pass) is running
  Completed = 3,  // the body returned
  Failed = 4,     // the body raised; the undo actions have run
  Cancelled = 5,  // cancelled before it ran; its body never runs
};

// "idle", "waiting", "active", "completed", "failed", "cancelled".
const char* task_state_word(TaskState state);

using UndoAction = std::function<void()>;

// What callers and bodies hold of a task.
class Task {
 public:
  virtual ~Task() = default;
  // 1 to 99999, unique among the tasks the queue holds.
  virtual int64_t ID() const = 0;
  // Hands the task to the queue (`Tasks::Start` with this identifier). Does
  // nothing once the queue that made it is gone.
  virtual void Start() = 0;
  // Appends an undo action. Only the task's own body calls it, on the body's
  // thread (the list is not locked). The action runs after the body's frame is
  // gone, on the same thread, so it must own everything it uses: capture by
  // value, never a reference to a local of the body.
  virtual void Undo(UndoAction action) = 0;
  // As `Undo`, but the action runs only when every undo action the pass ran
  // before it succeeded; after a failed one it is left out (a record that a
  // later settlement reads stays while the undo did not finish).
  virtual void UndoIfClean(UndoAction action) = 0;

  // The task's row in the journal of tenant tasks (store/tenant_tasks.h),
  // written now (raises the store's errors); the body calls it once, before
  // its first host step. From here the queue owns the row. When the body
  // returns, the row is deleted before the closing push: a delete that fails
  // is the ERROR record "tenant-task-journal-clear-failed" {"error"} and
  // leaves the row for the next scan's settlement, which finds the task
  // finished. When the body raises, the undo pass ends by putting
  // `superseded` back (the row of an interrupted task the body took over,
  // which still names a task cut short), or else by deleting the row: an
  // `UndoIfClean` action registered now, so a pass with a failed action
  // leaves the row for the settlement. Body's thread only, as `Undo`.
  virtual void Journal(const TenantTask& row, std::optional<TenantTask> superseded = std::nullopt) = 0;
  // The body's success leaves its row to the next scan's settlement: work
  // that is still due (a mark that stayed on the container, SIP proxy rows
  // that could not be removed). Body's thread only.
  virtual void KeepJournal() = 0;
  // The push {"event", "data"} the body's success ends with, to the requester
  // and the System Owners, sent after the row is deleted and before
  // "completed"; the data's members go out in ascending order of their
  // names. A body that raises sends none. Body's thread only.
  virtual void EndWith(const std::string& event, const nlohmann::json& data) = 0;
  // The body's success of an announced task sends no "completed" (an update
  // that finds its tenant gone ends after its first push). Body's thread only.
  virtual void EndQuietly() = 0;
};

// A step's row in the journal of tenant tasks, for a step that runs inside
// whatever body calls it (a start, stop or upgrade, which the settlement also
// runs inside the scan or another body): written when it is made (raises the
// store's errors), and when the step ends deleted as a task's row is at its
// success (never raising), except that a step that raises puts `superseded`
// back, the row of its kind it took over, which still names a step cut short
// (a failure to write it again is a debug line). Made and ended on one
// thread, inside one step.
class StepJournal {
 public:
  StepJournal(const TenantTask& row, std::optional<TenantTask> superseded);
  ~StepJournal();
  StepJournal(const StepJournal&) = delete;
  StepJournal& operator=(const StepJournal&) = delete;

 private:
  std::string id_;
  std::string name_;
  int unwinding_;
  std::optional<TenantTask> superseded_;
};

// A task's body. It reports failure only by raising; whatever it raises fails
// the task with that value as an error (a text stays its text).
using TaskBody = std::function<void(Task&)>;

// Where the queue's pushes go; the default forwards to the hub. The "error"
// push is sent with the queue lock held, the others on a body's thread, so an
// implementation must not call into the queue and must hand messages off
// without waiting for a connection.
class TaskNotifier {
 public:
  virtual ~TaskNotifier() = default;
  virtual void NotifyUserAndSystemOwners(const std::string& event, const std::string& user_id,
                                         const nlohmann::ordered_json& data) = 0;
  // {"status": "completed", "task_id"} to the user and the System Owners. A
  // notifier that does not override it leaves completions out.
  virtual void NotifyCompleted(const std::string& user_id, int64_t task_id);
};

class Hub;

// The pushes through the process-wide hub (`hub()`, looked up at each push).
std::shared_ptr<TaskNotifier> hub_task_notifier();
// The pushes through the given hub, which must outlive the queue.
std::shared_ptr<TaskNotifier> hub_task_notifier(Hub& hub);

using TaskClock = std::function<std::chrono::steady_clock::time_point()>;

// The tasks a Reseller or a tenant's own key may have waiting for one tenant:
// an update carries the tenant's whole state, so a few are plenty, and a
// batch over many tenants (one task each) is never held back; a System
// Owner's task waits behind at most these many of theirs for a tenant.
inline constexpr size_t kMaxWaitingTenantTasks = 4;

// What the queue does for a task besides running its body.
struct TaskOptions {
  // The one tenant the task acts on (its identifier), which `TenantOf` then
  // gives; "" for none (the scan, a batch).
  std::string tenant;
  // With a bound (a requester whose tasks are bounded: kMaxWaitingTenantTasks)
  // the task counts toward it, and Create raises "This tenant already has N
  // tasks waiting; try again once they have run" when that many tasks
  // counting toward it are idle or waiting for the tenant; tasks made without
  // a bound neither count nor are refused.
  size_t waiting_bound = 0;
  // Its success is told by "completed" (see the top of this file).
  bool announced = false;
  // The identifier of the announced task whose body is making this one (a
  // batch's sub-task): this task joins that task's group and announces
  // nothing itself. A task that is not running an announced body then leaves
  // it in no group.
  int64_t group = 0;

  // An announced task acting on `tenant`.
  static TaskOptions Announced(std::string tenant = "", size_t waiting_bound = 0) {
    return {std::move(tenant), waiting_bound, true, 0};
  }
  // A member of the group that the task `leader` leads, acting on `tenant`.
  static TaskOptions MemberOf(int64_t leader, std::string tenant) { return {std::move(tenant), 0, false, leader}; }
};

class Tasks {
 public:
  // How long a finished task stays visible to `Status`.
  static constexpr std::chrono::seconds keep_finished{7200};
  // Identifiers are drawn from 1 to max_tasks, so that many tasks can be held.
  static constexpr int64_t max_tasks = 99999;

  // Pushes through the hub and reads the steady clock.
  Tasks();
  // For tests: their own pushes and clock.
  Tasks(std::shared_ptr<TaskNotifier> notifier, TaskClock clock);
  ~Tasks();

  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // A new idle task under a fresh random identifier; it is not queued until
  // `Start`. `requester` is the requesting user's identifier (empty for the
  // scan). Raises "Too many tasks" when all max_tasks identifiers are held; a
  // caller that stored a record for the task removes it again then.
  std::shared_ptr<Task> Create(const std::string& name, const std::string& requester, TaskBody callback);
  // Create with `TaskOptions{tenant, waiting_bound}`.
  std::shared_ptr<Task> Create(const std::string& name, const std::string& requester, TaskBody callback,
                               const std::string& tenant, size_t waiting_bound = 0);
  // Create with what the options say.
  std::shared_ptr<Task> Create(const std::string& name, const std::string& requester, TaskBody callback,
                               const TaskOptions& options);

  // Removes the finished tasks whose two hours are over, then queues the task
  // when it is idle; its body runs once every task started before it has
  // ended. An unknown identifier or a task that is not idle changes nothing.
  // Raises nothing.
  void Start(int64_t id);

  // Cancels the task when `requester` equals its requester exactly and it is
  // idle or waiting: it becomes cancelled, leaves the waiting list (the others
  // keep their order) and its body never runs. Anything else changes nothing.
  // Raises and reports nothing.
  void Cancel(int64_t id, const std::string& requester);

  // The state word and a message: the error's text for a failed task, empty
  // otherwise; "unknown" for an identifier the queue does not hold.
  std::pair<std::string, std::string> Status(int64_t id) const;
  // The tenant the task acts on; empty for a task made without one (the scan,
  // a batch) and for an identifier the queue does not hold.
  std::string TenantOf(int64_t id) const;

  // Blocks until the task has ended, and what its body captured is released,
  // and gives how: completed, failed, or cancelled (its body will never run).
  // `Status` gives the end a moment before the captures go. Empty when the queue does not hold
  // the identifier (never made, or pruned), or, with a timeout (real time),
  // when the task had not ended by then. An idle task that is never started
  // keeps its waiter waiting; a body must not wait for a task started after
  // its own, which cannot run before the body ends.
  std::optional<TaskState> Wait(int64_t id) const;
  std::optional<TaskState> Wait(int64_t id, std::chrono::milliseconds timeout) const;

 private:
  struct queue;
  // Shared with the running bodies' threads, so the queue outlives this
  // object while a body still runs.
  std::shared_ptr<queue> queue_;
};

// The process-wide queue, empty at start-up.
extern Tasks tasks;

}  // namespace vo
