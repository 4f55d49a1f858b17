#include "host/apache.h"

namespace vo {
Apache* apache = nullptr;
}  // namespace vo
