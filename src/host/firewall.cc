#include "host/firewall.h"

namespace vo {
Firewall* firewall = nullptr;
}  // namespace vo
