// Tenant update: the synchronous checks and the task body that applies a new
// description of a stored tenant.
#include "tenants/actions.h"

namespace vo {

std::shared_ptr<Task> Actions::UpdateContainer(UpdateContainerParams params) {
  (void)params;
  // Not built yet: the body lands with the rest of the update.
  throw NewError("Tenant update is not available yet");
}

}  // namespace vo
