#include "host/radius.h"

namespace vo {
Radius* radius = nullptr;
}  // namespace vo
