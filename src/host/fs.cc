#include "host/fs.h"

namespace vo {
FS* fs = nullptr;
}  // namespace vo
