// The batches: starting, stopping or upgrading a list of tenants.
//
// A batch is one task whose body checks each listed tenant when the queue runs
// it and starts one sub-task per accepted tenant; the sub-tasks queue behind
// it and run one after the other. A waiter thread sends the batch's one
// completion push once every sub-task has ended: run (whatever its outcome),
// cancelled before it ran, or dropped by the queue.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/text.h"
#include "server/hub.h"
#include "tenants/tenant_operations.h"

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

using TenantWork = void (*)(TenantOperations&, const User&, const std::string&, const std::string&, int64_t);

struct batch_kind {
  const char* name;     // the batch task
  const char* subtask;  // each tenant's task
  Permission any;       // acting on a tenant that is not the user's own
  TenantWork work;
};

const batch_kind kStartBatch{"start-containers", "start-container", PermStartAnyContainer,
                             [](TenantOperations& a, const User& u, const std::string& host, const std::string& id,
                                int64_t task) { a.start_tenant(u, host, id, task); }};
const batch_kind kStopBatch{"stop-containers", "stop-container", PermStopAnyContainer,
                            [](TenantOperations& a, const User& u, const std::string& host, const std::string& id,
                               int64_t task) { a.stop_tenant(u, host, id, task); }};
const batch_kind kUpgradeBatch{"upgrade-containers", "upgrade-container", PermUpgradeAnyContainer,
                               // A failed upgrade has been reported; its sub-task still completes.
                               [](TenantOperations& a, const User& u, const std::string& host, const std::string& id,
                                  int64_t task) { (void)a.upgrade_tenant(u, host, id, task); }};

void batch_body(TenantOperations& operations, const batch_kind& kind, Task& batch, const std::vector<std::string>& ids,
                const User& user, const std::string& host) {
  auto outstanding = std::make_shared<outstanding_subtasks>();
  for (const std::string& listed : ids) {
    std::optional<Tenant> tenant = GetTenant(TrimSpace(listed));
    if (!tenant || !MayActOnTenant(user, *tenant, kind.any)) continue;
    auto ticket = std::make_shared<subtask_ticket>(outstanding);
    std::string id = tenant->id;
    std::shared_ptr<Task> sub = operations.queue().Create(
        kind.subtask, user.id,
        [&operations, &kind, ticket, user, host, id](Task& t) { kind.work(operations, user, host, id, t.ID()); }, id);
    ticket.reset();  // the sub-task's body holds it now
    sub->Start();
  }
  std::thread([outstanding, user_id = user.id, batch_id = batch.ID()] {
    outstanding->wait_for_none();
    hub().NotifyCompleted(user_id, batch_id);
  }).detach();
}

std::shared_ptr<Task> batch(TenantOperations& operations, const batch_kind& kind, const std::vector<std::string>& ids,
                            const User& user, const std::string& remote_address) {
  return operations.queue().Create(kind.name, user.id, [&operations, &kind, ids, user, remote_address](Task& t) {
    batch_body(operations, kind, t, ids, user, remote_address);
  });
}

}  // namespace

std::shared_ptr<Task> TenantOperations::StartTenants(const std::vector<std::string>& ids, const User& user,
                                                     const std::string& remote_address) {
  return batch(*this, kStartBatch, ids, user, remote_address);
}

std::shared_ptr<Task> TenantOperations::StopTenants(const std::vector<std::string>& ids, const User& user,
                                                    const std::string& remote_address) {
  return batch(*this, kStopBatch, ids, user, remote_address);
}

std::shared_ptr<Task> TenantOperations::UpgradeTenants(const std::vector<std::string>& ids, const User& user,
                                                       const std::string& remote_address) {
  return batch(*this, kUpgradeBatch, ids, user, remote_address);
}

}  // namespace vo
