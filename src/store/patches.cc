#include "store/db.h"

namespace vo {

void register_patches(std::map<int64_t, std::function<void(Tx&)>>& patches) { (void)patches; }

}  // namespace vo
