#include "host/system.h"

namespace vo {
System* host_system = nullptr;
}  // namespace vo
