#include "tenants/tasks.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <openssl/crypto.h>

#include "core/error.h"
#include "core/log.h"
#include "server/hub.h"
#include "store/tenants.h"
#include "tenants/report.h"

namespace vo {

Tasks tasks;

const char* task_state_word(TaskState state) {
  switch (state) {
    case TaskState::Idle: return "idle";
    case TaskState::Waiting: return "waiting";
    case TaskState::Active: return "active";
    case TaskState::Completed: return "completed";
    case TaskState::Failed: return "failed";
    case TaskState::Cancelled: return "cancelled";
  }
  return "unknown";
}

namespace {

bool finished(TaskState state) {
  return state == TaskState::Completed || state == TaskState::Failed || state == TaskState::Cancelled;
}

class hub_notifier : public TaskNotifier {
 public:
  explicit hub_notifier(Hub* hub) : hub_(hub) {}
  void NotifyUserAndSystemOwners(const std::string& event, const std::string& user_id,
                                 const nlohmann::ordered_json& data) override {
    target().NotifyUserAndSystemOwners(event, user_id, data);
  }
  void NotifyCompleted(const std::string& user_id, int64_t task_id) override {
    target().NotifyCompleted(user_id, task_id);
  }

 private:
  // The process-wide hub is looked up only when a push is sent, so the
  // queue can be made before it during static initialisation.
  Hub& target() { return hub_ ? *hub_ : hub(); }
  Hub* hub_;
};

// Deletes the tenant's row once the work it names is done. A delete that
// fails never undoes that work: the ERROR record, and the row stays for the
// next scan's settlement, which finds the task finished.
void end_journal_row(const std::string& id) noexcept {
  Try([&] { ClearTenantTask(id); }).Catch([&](const WrappedError& e) {
    Try([&] {
      log::Error(tenant_report::audit("OPERATION", "tenant-task-journal-clear-failed", User{}, "", id,
                                      GetTenantName(id), {{"error", e.message()}}));
    });
  });
}

}  // namespace

void TaskNotifier::NotifyCompleted(const std::string&, int64_t) {}

StepJournal::StepJournal(const TenantTask& row, std::optional<TenantTask> superseded)
    : id_(row.id), name_(row.name), unwinding_(std::uncaught_exceptions()), superseded_(std::move(superseded)) {
  RecordTenantTask(row);
}

StepJournal::~StepJournal() {
  if (superseded_ && std::uncaught_exceptions() > unwinding_) {
    Try([&] { RecordTenantTask(*superseded_); }).Catch([&](const WrappedError& e) {
      log::Debug("Error recording the %s task of tenant %s again: %v", superseded_->kind, name_, e);
    });
    return;
  }
  end_journal_row(id_);
}

std::shared_ptr<TaskNotifier> hub_task_notifier() { return std::make_shared<hub_notifier>(nullptr); }

std::shared_ptr<TaskNotifier> hub_task_notifier(Hub& hub) { return std::make_shared<hub_notifier>(&hub); }

struct Tasks::queue : std::enable_shared_from_this<Tasks::queue> {
  // An announced task and the members its body made: one share for the
  // leader until its body has returned, one per member until it has ended.
  struct task_group {
    int64_t leader = 0;
    std::string requester;
    std::atomic<int64_t> open{1};
    // Set when the leader failed, was cancelled or ended quietly: the group
    // is never told.
    std::atomic<bool> silenced{false};

    // A member's share, unless the group has been told already.
    bool join() {
      int64_t n = open.load();
      while (n > 0 && !open.compare_exchange_weak(n, n + 1)) {
      }
      return n > 0;
    }
    // Ends one share; whether that was the last and the group is to be told.
    bool end_one() { return open.fetch_sub(1) == 1 && !silenced.load(); }
  };

  struct task_type : Task {
    int64_t id = 0;
    std::string name;
    std::string requester;
    std::string tenant;
    bool bounded = false;  // counts toward its tenant's waiting bound
    TaskBody callback;
    struct undo_step {
      UndoAction action;
      bool only_if_clean = false;
    };
    std::vector<undo_step> undo_stack;
    TaskState state = TaskState::Idle;
    // Set once the ended task's body and its captures are gone.
    bool body_released = false;
    Error err;
    std::optional<std::chrono::steady_clock::time_point> prune_after;
    // The body's row in the journal (the tenant's identifier), and whether
    // its success leaves it; its closing push. Body's thread only.
    std::optional<std::string> journal_id;
    bool journal_kept = false;
    std::optional<std::pair<std::string, nlohmann::ordered_json>> closing;
    // Its own group when it is announced, its leader's when it is a member.
    std::shared_ptr<task_group> group;
    // Not owning: the queue holds its tasks, never the other way round.
    std::weak_ptr<queue> owner;

    int64_t ID() const override { return id; }
    void Start() override {
      Try([&] {
        if (auto q = owner.lock()) q->Start(id, this);
      });
    }
    void Undo(UndoAction action) override { undo_stack.push_back({std::move(action), false}); }
    void UndoIfClean(UndoAction action) override { undo_stack.push_back({std::move(action), true}); }
    void Journal(const TenantTask& row, std::optional<TenantTask> superseded) override {
      RecordTenantTask(row);
      journal_id = row.id;
      UndoIfClean([id = row.id, superseded = std::move(superseded)] {
        if (superseded) {
          RecordTenantTask(*superseded);
        } else {
          ClearTenantTask(id);
        }
      });
    }
    void KeepJournal() override { journal_kept = true; }
    void EndWith(const std::string& event, const nlohmann::json& data) override {
      closing.emplace(event, nlohmann::ordered_json(data));
    }
    void EndQuietly() override {
      if (leads_group()) group->silenced = true;
    }
    bool leads_group() const { return group && group->leader == id; }

    bool prunable(std::chrono::steady_clock::time_point now) const {
      return finished(state) && prune_after && *prune_after < now;
    }
  };
  using task_ptr = std::shared_ptr<task_type>;

  mutable std::shared_mutex lock;
  int64_t current_task = 0;
  std::deque<int64_t> waiting_tasks;
  std::map<int64_t, task_ptr> all_tasks;

  // Raised whenever a task ends, for `Wait`.
  mutable std::condition_variable_any ended;
  std::shared_ptr<TaskNotifier> notifier;
  TaskClock clock;
  std::mt19937_64 random{std::random_device{}()};

  queue(std::shared_ptr<TaskNotifier> n, TaskClock c) : notifier(std::move(n)), clock(std::move(c)) {}

  std::shared_ptr<Task> Create(const std::string& name, const std::string& requester, TaskBody callback,
                               const TaskOptions& options) {
    auto task = std::make_shared<task_type>();
    task->name = name;
    task->requester = requester;
    task->tenant = options.tenant;
    task->bounded = options.waiting_bound > 0;
    task->callback = std::move(callback);
    task->owner = weak_from_this();
    {
      std::unique_lock guard(lock);
      if (task->bounded && waiting_for(options.tenant) >= options.waiting_bound) {
        guard.unlock();
        throw NewError("This tenant already has %d tasks waiting; try again once they have run",
                       static_cast<int64_t>(options.waiting_bound));
      }
      // Drawing among held identifiers would never end once all are taken.
      if (static_cast<int64_t>(all_tasks.size()) < max_tasks) {
        std::uniform_int_distribution<int64_t> draw(0, max_tasks);
        int64_t id = 0;
        while (id == 0 || all_tasks.contains(id)) id = draw(random);
        task->id = id;
        all_tasks.emplace(id, task);
        join_group(*task, options);
        return task;
      }
    }
    // The refused body and its captures go after the lock is released.
    throw NewError("Too many tasks");
  }

  // Under the write lock: an announced task leads a group of its own; a
  // member joins the group of the announced body that runs now.
  void join_group(task_type& task, const TaskOptions& options) {
    if (options.group != 0) {
      auto leader = all_tasks.find(options.group);
      if (leader == all_tasks.end() || leader->second->state != TaskState::Active || !leader->second->leads_group())
        return;
      if (leader->second->group->join()) task.group = leader->second->group;
      return;
    }
    if (!options.announced) return;
    task.group = std::make_shared<task_group>();
    task.group->leader = task.id;
    task.group->requester = task.requester;
  }

  // The idle and waiting tasks for `tenant` that count toward its bound. Under
  // the lock.
  size_t waiting_for(const std::string& tenant) const {
    size_t n = 0;
    for (const auto& [id, t] : all_tasks)
      if (t->bounded && t->tenant == tenant && (t->state == TaskState::Idle || t->state == TaskState::Waiting)) ++n;
    return n;
  }

  // `self`, when given, is the record the caller holds: once it is pruned its
  // identifier may belong to a newer task, which must not be started for it.
  void Start(int64_t id, const task_type* self = nullptr) {
    std::unique_lock guard(lock);
    prune();
    auto it = all_tasks.find(id);
    if (it == all_tasks.end() || it->second->state != TaskState::Idle) return;
    if (self && it->second.get() != self) return;
    it->second->state = TaskState::Waiting;
    waiting_tasks.push_back(id);
    start_next_task();
  }

  void Cancel(int64_t id, const std::string& requester) {
    task_ptr cancelled;
    {
      std::unique_lock guard(lock);
      auto it = all_tasks.find(id);
      if (it == all_tasks.end()) return;
      task_type& task = *it->second;
      if (task.requester != requester) return;
      if (task.state != TaskState::Idle && task.state != TaskState::Waiting) return;
      if (task.state == TaskState::Waiting) remove_waiting_task(id);
      task.state = TaskState::Cancelled;
      if (task.leads_group()) task.group->silenced = true;
      task.prune_after = clock() + keep_finished;
      cancelled = it->second;
    }
    // The body's captures are released after the lock.
    release_body(*cancelled);
  }

  std::pair<std::string, std::string> Status(int64_t id) const {
    std::shared_lock guard(lock);
    auto it = all_tasks.find(id);
    if (it == all_tasks.end()) return {"unknown", ""};
    const task_type& task = *it->second;
    if (task.state == TaskState::Failed) return {"failed", ToText(task.err)};
    return {task_state_word(task.state), ""};
  }

  std::string TenantOf(int64_t id) const {
    std::shared_lock guard(lock);
    auto it = all_tasks.find(id);
    return it == all_tasks.end() ? "" : it->second->tenant;
  }

  std::optional<TaskState> Wait(int64_t id, std::optional<std::chrono::milliseconds> timeout) const {
    std::shared_lock guard(lock);
    std::optional<TaskState> result;
    auto done = [&] {
      auto it = all_tasks.find(id);
      if (it == all_tasks.end()) return true;
      if (!finished(it->second->state) || !it->second->body_released) return false;
      result = it->second->state;
      return true;
    };
    if (timeout)
      ended.wait_for(guard, *timeout, done);
    else
      ended.wait(guard, done);
    return result;
  }

  // Under the write lock.
  void prune() {
    auto now = clock();
    std::erase_if(all_tasks, [&](const auto& entry) { return entry.second->prunable(now); });
  }

  // Under the write lock.
  task_ptr pop_waiting_task() {
    while (!waiting_tasks.empty()) {
      int64_t id = waiting_tasks.front();
      waiting_tasks.pop_front();
      auto it = all_tasks.find(id);
      if (it != all_tasks.end() && it->second->state == TaskState::Waiting) return it->second;
    }
    return nullptr;
  }

  // Under the write lock.
  void remove_waiting_task(int64_t id) { std::erase(waiting_tasks, id); }

  // Under the write lock: makes the first waiting task active when none is,
  // and runs its body on a thread of its own.
  void start_next_task() noexcept {
    while (current_task == 0) {
      task_ptr task = pop_waiting_task();
      if (!task) return;
      task->state = TaskState::Active;
      current_task = task->id;
      Caught spawned = Try([&] { std::thread(&queue::run, shared_from_this(), task).detach(); });
      // Without a thread the body cannot run: the task fails as if it had
      // raised before its first step, and the next one gets its turn.
      spawned.Catch([&](const WrappedError& e) {
        fail(*task, e);
        Try([&] { TaskBody dropped = std::move(task->callback); });
        member_ended(*task);
        task->body_released = true;
        ended.notify_all();
      });
    }
  }

  // The body's thread: the body, then its completion or undo pass.
  void run(task_ptr task) noexcept {
    Caught outcome = Try([&] { task->callback(*task); });
    if (outcome.raised())
      undo(*task, *outcome.error());
    else
      completed(*task);
    // The body's thread holds OpenSSL's state of its own (the random
    // generators a key or a password drew on), which the library frees only
    // when the thread has exited. It is freed here, before waiters learn that
    // the task has ended, so that a process ending right after (a test, a
    // stop) leaves none behind on a thread still on its way out.
    OPENSSL_thread_stop();
    release_body(*task);
  }

  // After a task's end is recorded: the record stays for two hours, what its
  // body captured need not. The captures go first, then a member's end is
  // counted for its group, then waiters learn that the task has ended. So
  // whoever holds a capture finds the end recorded when it is let go, and
  // whoever waits for the task finds the captures released and, for the
  // last member of a group, the group told.
  void release_body(task_type& task) noexcept {
    Try([&] { TaskBody done = std::move(task.callback); });
    member_ended(task);
    Try([&] {
      std::unique_lock guard(lock);
      task.body_released = true;
      ended.notify_all();
    }).Catch([&](const WrappedError& e) { log::Debug("Error releasing task %s: %v", task.name, e); });
  }

  // A member has ended: the group is told when it was the last share.
  void member_ended(const task_type& task) noexcept {
    if (task.group && !task.leads_group() && task.group->end_one()) announce(*task.group);
  }

  void announce(const task_group& group) noexcept {
    Try([&] { notifier->NotifyCompleted(group.requester, group.leader); }).Catch([&](const WrappedError& e) {
      log::Debug("Error notifying task %d completion: %v", group.leader, e);
    });
  }

  // The body returned: its row goes, then its closing push and, unless
  // members are still to end, "completed". On the body's thread, before
  // the queue lock: the next body's pushes come after these.
  void close(task_type& task) noexcept {
    if (task.journal_id && !task.journal_kept) end_journal_row(*task.journal_id);
    if (task.closing) {
      Try([&] {
        notifier->NotifyUserAndSystemOwners(task.closing->first, task.requester, task.closing->second);
      }).Catch([&](const WrappedError& e) { log::Debug("Error notifying task %s end: %v", task.name, e); });
    }
    if (task.leads_group() && task.group->end_one()) announce(*task.group);
  }

  void completed(task_type& task) noexcept {
    close(task);
    log::Debug("Task %s completed", task.name);
    Try([&] {
      std::unique_lock guard(lock);
      task.state = TaskState::Completed;
      task.prune_after = clock() + keep_finished;
      current_task = 0;
      ended.notify_all();
      start_next_task();
    }).Catch([&](const WrappedError& e) { log::Debug("Error completing task %s: %v", task.name, e); });
  }

  void undo(task_type& task, const WrappedError& error) noexcept {
    log::Debug("Reverting task %s due to error: %v", task.name, error);
    std::vector<task_type::undo_step> actions = std::move(task.undo_stack);
    task.undo_stack.clear();
    // An action that raises does not end the pass: the actions registered
    // before it own other things (a stored row, a file, a container) that
    // must still be put back. An action that relies on an earlier step having
    // been taken back checks that step itself.
    bool clean = true;
    for (auto step = actions.rbegin(); step != actions.rend(); ++step) {
      if (step->only_if_clean && !clean) continue;
      Try([&] { step->action(); }).Catch([&](const WrappedError& e) {
        clean = false;
        undo_failed(task, error, e);
      });
    }
    Try([&] { actions.clear(); });
    Try([&] {
      std::unique_lock guard(lock);
      fail(task, error);
      start_next_task();
    }).Catch([&](const WrappedError& e) { log::Debug("Error failing task %s: %v", task.name, e); });
  }

  // One undo action of the task raised: the debug line and the ERROR record,
  // which names the task and gives both errors.
  static void undo_failed(const task_type& task, const WrappedError& reason, const WrappedError& failure) noexcept {
    log::Debug("Error while reverting task %s: %v", task.name, failure);
    Try([&] {
      log::Error(ordered_json{{"category", "CONFIGURATION"},
                              {"event", "task-undo-failed"},
                              {"task", task.name},
                              {"task_id", task.id},
                              {"reason", reason.message()},
                              {"error", failure.message()}});
    });
  }

  // Under the write lock: the task ends failed with the body's error and the
  // "error" push goes out. The caller then gives the next waiting task its
  // turn, so the next body's pushes follow this one.
  void fail(task_type& task, const WrappedError& error) noexcept {
    task.state = TaskState::Failed;
    if (task.leads_group()) task.group->silenced = true;
    task.err = error;
    task.prune_after = clock() + keep_finished;
    if (current_task == task.id) current_task = 0;
    ended.notify_all();
    Try([&] {
      // Members in ascending order of their names, as every hub message.
      nlohmann::ordered_json data = {{"reason", error.message()}, {"task_id", task.id}};
      notifier->NotifyUserAndSystemOwners("error", task.requester, data);
    }).Catch([&](const WrappedError& e) { log::Debug("Error notifying task %s failure: %v", task.name, e); });
  }
};

Tasks::Tasks() : Tasks(hub_task_notifier(), [] { return std::chrono::steady_clock::now(); }) {}

Tasks::Tasks(std::shared_ptr<TaskNotifier> notifier, TaskClock clock)
    : queue_(std::make_shared<queue>(std::move(notifier), std::move(clock))) {}

Tasks::~Tasks() = default;

std::shared_ptr<Task> Tasks::Create(const std::string& name, const std::string& requester, TaskBody callback) {
  return queue_->Create(name, requester, std::move(callback), TaskOptions{});
}

std::shared_ptr<Task> Tasks::Create(const std::string& name, const std::string& requester, TaskBody callback,
                                    const std::string& tenant, size_t waiting_bound) {
  return queue_->Create(name, requester, std::move(callback), TaskOptions{tenant, waiting_bound, false, 0});
}

std::shared_ptr<Task> Tasks::Create(const std::string& name, const std::string& requester, TaskBody callback,
                                    const TaskOptions& options) {
  return queue_->Create(name, requester, std::move(callback), options);
}

void Tasks::Start(int64_t id) {
  Try([&] { queue_->Start(id); }).Catch([&](const WrappedError& e) {
    log::Debug("Error starting task %d: %v", id, e);
  });
}

void Tasks::Cancel(int64_t id, const std::string& requester) {
  Try([&] { queue_->Cancel(id, requester); }).Catch([&](const WrappedError& e) {
    log::Debug("Error cancelling task %d: %v", id, e);
  });
}

std::pair<std::string, std::string> Tasks::Status(int64_t id) const { return queue_->Status(id); }
std::string Tasks::TenantOf(int64_t id) const { return queue_->TenantOf(id); }

std::optional<TaskState> Tasks::Wait(int64_t id) const { return queue_->Wait(id, std::nullopt); }

std::optional<TaskState> Tasks::Wait(int64_t id, std::chrono::milliseconds timeout) const {
  return queue_->Wait(id, timeout);
}

}  // namespace vo
