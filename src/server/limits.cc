/*
 * Builds each listener kind's limits and keeps two mutex-guarded tallies that the network side
 * consults for every connection and body. `PeerCounts` tracks, per peer address, connections open
 * and those without a session, plus the listener's total; `admit` must precede `leave`, and
 * `take`/`give_back` move a connection in and out of the session-less count. `BodyBudget` tracks
 * the request-body bytes held across a listener.
 */
#include "server/limits.h"

#include <algorithm>

#include "core/log.h"

namespace vo {

ListenerLimits LimitsOf(ListenerKind kind) {
  ListenerLimits limits;
  // Tenants get the session-less frame limit as their frame limit too, so a login never raises it
  // past 64 KiB; the local listener keeps the defaults and only gains an idle time.
  if (kind == ListenerKind::kTenants) {
    limits.body_bytes = tenant_body_bytes;
    limits.frame_bytes = max_unbound_frame_bytes;
    limits.unbound_per_address = tenant_unbound_per_address;
    limits.per_address = kTenantConnectionsPerAddress;
    limits.connections = kTenantConnections;
  } else {
    limits.idle_time = kLocalIdleTime;
  }
  return limits;
}

bool PeerCounts::admit(const std::string& address) {
  std::unique_lock lock(mutex_);
  Count& count = counts_[address];
  const char* refusal = nullptr;
  size_t bound = 0;
  bool first = false;
  // Bounds are tested in order: session-less per address, all per address, then the listener
  // total.
  if (unbound_ > 0 && count.unbound >= unbound_) {
    refusal = "too many connections without a login from one address; refusing more";
    bound = unbound_;
  } else if (per_address_ > 0 && count.open >= per_address_) {
    refusal = "too many connections from one address; refusing more";
    bound = per_address_;
  } else if (all_ > 0 && open_ >= all_) {
    first = !refused_all_;
    refused_all_ = true;
    // `counts_[address]` above may have just created an empty entry, so it is dropped again.
    forget_if_empty(counts_.find(address));
    lock.unlock();
    if (first) {
      log::Warn({{"listener", listener_}, {"host", address}, {"open", all_}},
                "too many connections on this listener; refusing more");
    }
    return false;
  }
  if (refusal) {
    first = !count.refused;
    count.refused = true;
    lock.unlock();
    if (first) log::Warn({{"listener", listener_}, {"host", address}, {"open", bound}}, refusal);
    return false;
  }
  ++count.open;
  ++count.unbound;
  ++open_;
  return true;
}

void PeerCounts::leave(const std::string& address) {
  std::unique_lock lock(mutex_);
  if (open_ > 0) --open_;
  // Re-arms the listener-wide warning once the total falls to half its bound, e.g. 512 of 1024.
  if (open_ <= all_ / 2) refused_all_ = false;
  auto it = counts_.find(address);
  if (it == counts_.end()) return;
  if (it->second.open > 0) --it->second.open;
  forget_if_empty(it);
}

bool PeerCounts::take(const std::string& address, bool always) {
  std::unique_lock lock(mutex_);
  Count& count = counts_[address];
  // `always` lets a logged-out connection be counted again even past the bound.
  if (unbound_ > 0 && count.unbound >= unbound_ && !always) {
    bool first = !count.refused;
    count.refused = true;
    lock.unlock();
    if (first) {
      log::Warn({{"listener", listener_}, {"host", address}, {"open", unbound_}},
                "too many connections without a login from one address; refusing more");
    }
    return false;
  }
  ++count.unbound;
  return true;
}

void PeerCounts::give_back(const std::string& address) {
  std::unique_lock lock(mutex_);
  auto it = counts_.find(address);
  if (it == counts_.end()) return;
  if (it->second.unbound > 0) --it->second.unbound;
  forget_if_empty(it);
}

void PeerCounts::forget_if_empty(std::map<std::string, Count>::iterator it) {
  if (it != counts_.end() && it->second.open == 0 && it->second.unbound == 0) counts_.erase(it);
}

bool BodyBudget::reserve(size_t bytes, size_t body_total) {
  std::unique_lock lock(mutex_);
  // A body of at most `admitted_` bytes in total is counted even when `held_` already passes the
  // bound.
  if (bound_ > 0 && body_total > admitted_ && held_ + bytes > bound_) return false;
  held_ += bytes;
  return true;
}

void BodyBudget::give_back(size_t bytes) {
  std::unique_lock lock(mutex_);
  held_ -= std::min(held_, bytes);
}

}  // namespace vo
