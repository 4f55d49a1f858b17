// The batches: starting, stopping or upgrading a list of tenants.
//
// A batch is one announced task whose body checks each listed tenant when the
// queue runs it and starts one sub-task per accepted tenant, a member of the
// batch's group; the sub-tasks queue behind it and run one after the other.
// The queue sends the batch's one completion push once every sub-task has
// ended: run (whatever its outcome), cancelled before it ran, or dropped by
// the queue (tenants/tasks.h).
#include "core/text.h"
#include "tenants/tenant_operations.h"

namespace vo {
namespace {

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
  for (const std::string& listed : ids) {
    std::optional<Tenant> tenant = GetTenant(TrimSpace(listed));
    if (!tenant || !MayActOnTenant(user, *tenant, kind.any)) continue;
    std::string id = tenant->id;
    std::shared_ptr<Task> sub = operations.queue().Create(
        kind.subtask, user.id,
        [&operations, &kind, user, host, id](Task& t) { kind.work(operations, user, host, id, t.ID()); },
        TaskOptions::MemberOf(batch.ID(), id));
    sub->Start();
  }
}

std::shared_ptr<Task> batch(TenantOperations& operations, const batch_kind& kind, const std::vector<std::string>& ids,
                            const User& user, const std::string& remote_address) {
  return operations.queue().Create(
      kind.name, user.id,
      [&operations, &kind, ids, user, remote_address](Task& t) {
        batch_body(operations, kind, t, ids, user, remote_address);
      },
      TaskOptions::Announced());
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
