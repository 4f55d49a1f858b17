// The batch actions "start-containers", "stop-containers" and
// "upgrade-containers", and "cancel".
//
// A batch is one task whose body checks each listed tenant when the queue runs
// it and starts one sub-task per accepted tenant; the sub-tasks queue behind
// it and run one after the other. A waiter thread sends the batch's one
// completion push once every sub-task has ended: run (whatever its outcome),
// cancelled before it ran, or dropped by the queue.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "console/access.h"
#include "console/tenant_request.h"
#include "console/tenants.h"
#include "core/text.h"
#include "server/hub.h"
#include "server/request_members.h"
#include "server/sessions.h"

namespace vo {
namespace {

// The sub-tasks of one batch that have not ended yet.
class outstanding_subtasks {
 public:
  void add() {
    std::lock_guard guard(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard guard(mutex_);
    --count_;
    ended_.notify_all();
  }
  void wait_for_none() {
    std::unique_lock guard(mutex_);
    ended_.wait(guard, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  int64_t count_ = 0;
};

// Held by a sub-task's body: when the queue lets go of the body (after it ran,
// or because the task was cancelled before it ran), the sub-task counts as
// ended.
class subtask_ticket {
 public:
  explicit subtask_ticket(std::shared_ptr<outstanding_subtasks> batch) : batch_(std::move(batch)) { batch_->add(); }
  ~subtask_ticket() { batch_->done(); }
  subtask_ticket(const subtask_ticket&) = delete;
  subtask_ticket& operator=(const subtask_ticket&) = delete;

 private:
  std::shared_ptr<outstanding_subtasks> batch_;
};

using TenantWork = void (*)(Actions&, const User&, const std::string&, const std::string&, int64_t);

struct batch_kind {
  const char* name;     // the batch task
  const char* subtask;  // each tenant's task
  Permission own;
  Permission any;
  TenantWork work;
};

const batch_kind kStartBatch{
    "start-containers", "start-container", PermStartOwnContainer, PermStartAnyContainer,
    [](Actions& a, const User& u, const std::string& host, const std::string& id, int64_t task) {
      a.start_tenant(u, host, id, task);
    }};
const batch_kind kStopBatch{
    "stop-containers", "stop-container", PermStopOwnContainer, PermStopAnyContainer,
    [](Actions& a, const User& u, const std::string& host, const std::string& id, int64_t task) {
      a.stop_tenant(u, host, id, task);
    }};
const batch_kind kUpgradeBatch{
    "upgrade-containers", "upgrade-container", PermUpgradeOwnContainers, PermUpgradeAnyContainer,
    // A failed upgrade has been reported; its sub-task still completes.
    [](Actions& a, const User& u, const std::string& host, const std::string& id, int64_t task) {
      (void)a.upgrade_tenant(u, host, id, task);
    }};

void batch_body(Actions& actions, const batch_kind& kind, Task& batch, const std::vector<std::string>& uuids,
                const User& user, const std::string& host) {
  auto outstanding = std::make_shared<outstanding_subtasks>();
  for (const std::string& listed : uuids) {
    std::optional<Tenant> tenant = GetTenant(TrimSpace(listed));
    if (!tenant || !MayActOnTenant(user, *tenant, kind.any)) continue;
    auto ticket = std::make_shared<subtask_ticket>(outstanding);
    std::string id = tenant->id;
    std::shared_ptr<Task> sub =
        actions.queue().Create(kind.subtask, user.id, [&actions, &kind, ticket, user, host, id](Task& t) {
          kind.work(actions, user, host, id, t.ID());
        }, id);
    ticket.reset();  // the sub-task's body holds it now
    sub->Start();
  }
  std::thread([outstanding, user_id = user.id, batch_id = batch.ID()] {
    outstanding->wait_for_none();
    hub().NotifyCompleted(user_id, batch_id);
  }).detach();
}

void batch_action(Actions& actions, const batch_kind& kind, Request& request) {
  std::optional<User> caller = PermittedUser(request, kind.own, kind.any);
  if (!caller) return;
  const User& user = *caller;
  std::vector<std::string> uuids;
  for (const nlohmann::json& id : member_array(request.parse_message(), "uuids")) {
    if (!id.is_string()) throw NewError("json: cannot unmarshal %s into member \"uuids\" of type string", id.type_name());
    uuids.push_back(id.get<std::string>());
  }
  std::shared_ptr<Task> task = actions.queue().Create(
      kind.name, user.id, [&actions, &kind, uuids, user = user, host = request.RemoteAddress()](Task& t) {
        batch_body(actions, kind, t, uuids, user, host);
      });
  request.ReplyWithPending(task->ID());
  task->Start();
}

}  // namespace

void ActionStartContainers(Actions& actions, Request& request) { return batch_action(actions, kStartBatch, request); }
void ActionStopContainers(Actions& actions, Request& request) { return batch_action(actions, kStopBatch, request); }
void ActionUpgradeContainers(Actions& actions, Request& request) {
  return batch_action(actions, kUpgradeBatch, request);
}

void ActionCancel(Actions& actions, Request& request) {
  std::optional<User> user = PermittedUser(request, PermChangeSettings);
  if (!user) return;
  int64_t id = member_integer(request.parse_message(), "task_id");
  // Tasks without a requester belong to the system (the scan), and a user
  // without identifier owns none.
  if (!user->id.empty()) actions.queue().Cancel(id, user->id);
  request.ReplyWithSuccess();
}

}  // namespace vo
