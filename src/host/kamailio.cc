#include "host/kamailio.h"

namespace vo {
Kamailio* kamailio = nullptr;
}  // namespace vo
