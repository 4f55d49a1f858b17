#include "host/shell.h"

namespace vo {
Shell* shell = nullptr;
}  // namespace vo
