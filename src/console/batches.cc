// The batch actions "start-containers", "stop-containers" and
// "upgrade-containers", and "cancel".
//
// A batch action checks the user's permission pair, reads the member "uuids"
// (a list of texts) and hands the identifiers to the tenant operations' batch
// (TenantOperations::StartTenants and its siblings), whose task checks each
// tenant when it runs; the action replies "pending" with that task's
// identifier and only then starts it. "cancel" needs PermChangeSettings and
// cancels the task "task_id" when the user requested it and it has not run.
#include "console/access.h"
#include "console/tenants.h"
#include "server/request_members.h"

namespace vo {
namespace {

using BatchOperation = std::shared_ptr<Task> (TenantOperations::*)(const std::vector<std::string>&, const User&,
                                                                   const std::string&);

struct batch_kind {
  Permission own;
  Permission any;
  BatchOperation operation;
};

const batch_kind kStartBatch{PermStartOwnContainer, PermStartAnyContainer, &TenantOperations::StartTenants};
const batch_kind kStopBatch{PermStopOwnContainer, PermStopAnyContainer, &TenantOperations::StopTenants};
const batch_kind kUpgradeBatch{PermUpgradeOwnContainers, PermUpgradeAnyContainer, &TenantOperations::UpgradeTenants};

void batch_action(TenantOperations& operations, const batch_kind& kind, Request& request) {
  std::optional<User> caller = PermittedUser(request, kind.own, kind.any);
  if (!caller) return;
  std::vector<std::string> uuids;
  for (const nlohmann::json& id : member_array(request.parse_message(), "uuids")) {
    if (!id.is_string())
      throw NewError("json: cannot unmarshal %s into member \"uuids\" of type string", id.type_name());
    uuids.push_back(id.get<std::string>());
  }
  std::shared_ptr<Task> task = (operations.*kind.operation)(uuids, *caller, request.RemoteAddress());
  request.ReplyWithPending(task->ID());
  task->Start();
}

}  // namespace

void ActionStartContainers(TenantOperations& operations, Request& request) {
  return batch_action(operations, kStartBatch, request);
}
void ActionStopContainers(TenantOperations& operations, Request& request) {
  return batch_action(operations, kStopBatch, request);
}
void ActionUpgradeContainers(TenantOperations& operations, Request& request) {
  return batch_action(operations, kUpgradeBatch, request);
}

void ActionCancel(TenantOperations& operations, Request& request) {
  std::optional<User> user = PermittedUser(request, PermChangeSettings);
  if (!user) return;
  int64_t id = member_integer(request.parse_message(), "task_id");
  // Tasks without a requester belong to the system (the scan), and a user
  // without identifier owns none.
  if (!user->id.empty()) operations.queue().Cancel(id, user->id);
  request.ReplyWithSuccess();
}

}  // namespace vo
