#include "server/limits.h"

#include "core/log.h"

namespace vo {

ListenerLimits LimitsOf(ListenerKind kind) {
  ListenerLimits limits;
  if (kind == ListenerKind::kTenants) {
    limits.body_bytes = tenant_body_bytes;
    limits.frame_bytes = max_unbound_frame_bytes;
    limits.unbound_per_address = tenant_unbound_per_address;
  }
  return limits;
}

bool PeerCounts::take(const std::string& address, bool always) {
  std::unique_lock lock(mutex_);
  Count& count = counts_[address];
  if (count.open >= bound_ && !always) {
    bool first = !count.refused;
    count.refused = true;
    lock.unlock();
    if (first) {
      log::Warn({{"listener", listener_}, {"host", address}, {"open", bound_}},
                "too many connections without a login from one address; refusing more");
    }
    return false;
  }
  ++count.open;
  return true;
}

void PeerCounts::give_back(const std::string& address) {
  std::unique_lock lock(mutex_);
  auto it = counts_.find(address);
  if (it == counts_.end()) return;
  if (it->second.open > 0) --it->second.open;
  if (it->second.open == 0) counts_.erase(it);
}

}  // namespace vo
