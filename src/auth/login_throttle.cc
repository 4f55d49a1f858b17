/*
 * Throttles login attempts per client address. Turn reserves an attempt's turn and returns its
 * wait, and Failed records a failure time. Both take the mutex, reduce the address with
 * ThrottleAddress and reach its Record through record_of, which creates records on demand. Each
 * call first drops failures older than kWindow, so the wait depends only on recent failures.
 * Records are pruned only when an unseen address arrives while 1024 or more are held.
 */
#include "auth/login_throttle.h"

#include <algorithm>

#include "core/text.h"
#include "server/peer_key.h"

namespace vo {

namespace {

// Failures past what sets the longest wait are not kept.
constexpr size_t kKeptFailures = LoginThrottle::kFreeFailures + 8;
// Records held before a new address first drops those that hold nothing.
constexpr size_t kRecordsBeforePrune = 1024;

// Failures are kept oldest first, so the recent ones form a suffix: with a 60 s window, one at
// now-61s is erased and one at now-59s is kept.
void drop_old(std::vector<LoginThrottle::Clock::time_point>& failures, LoginThrottle::Clock::time_point now) {
  auto first_recent =
      std::find_if(failures.begin(), failures.end(), [&](auto at) { return now - at < LoginThrottle::kWindow; });
  failures.erase(failures.begin(), first_recent);
}

}  // namespace

std::string ThrottleAddress(const std::string& remote_address) {
  std::string address = remote_address;
  if (auto comma = address.rfind(','); comma != std::string::npos) address = address.substr(comma + 1);
  address = TrimSpace(address);
  if (address.starts_with('[')) {
    // "[v6]:port"
    if (auto end = address.find(']'); end != std::string::npos) return address.substr(1, end - 1);
    // Without a closing bracket the text is returned as it is, bracket included, and not passed
    // through PeerBoundsKey.
    return address;
  }
  // One colon: "host:port"; more: an IPv6 address without a port.
  if (auto colon = address.find(':'); colon != std::string::npos && address.find(':', colon + 1) == std::string::npos) {
    address.resize(colon);
  }
  return PeerBoundsKey(address);
}

LoginThrottle::Record& LoginThrottle::record_of(const std::string& address, Clock::time_point now) {
  auto it = records_.find(address);
  if (it != records_.end()) return it->second;
  if (records_.size() >= kRecordsBeforePrune) prune(now);
  // If pruning left the map full, the new address is counted in one shared record.
  if (records_.size() >= kMaxAddresses) return records_[""];
  return records_[address];
}

// Records with no failure left in the window and no turn to come.
void LoginThrottle::prune(Clock::time_point now) {
  for (auto it = records_.begin(); it != records_.end();) {
    drop_old(it->second.failures, now);
    // A record whose reserved turn is still ahead is kept, so later attempts still queue behind
    // it.
    if (it->second.failures.empty() && it->second.next_turn <= now) {
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
}

std::chrono::milliseconds LoginThrottle::Turn(const std::string& address, Clock::time_point now) {
  std::unique_lock lock(mutex_);
  Record& record = record_of(ThrottleAddress(address), now);
  drop_old(record.failures, now);
  size_t failed = record.failures.size();
  // Under five recent failures and no pending turn, the attempt runs now and reserves nothing.
  if (failed < kFreeFailures && record.next_turn <= now) return std::chrono::milliseconds(0);
  std::chrono::milliseconds wait(0);
  if (failed >= kFreeFailures) {
    // With 5 failures there are 0 doublings (500 ms), 6 gives 1000 ms and 8 gives 4000 ms, the
    // cap. The limit of 16 keeps the shift bounded.
    size_t doublings = std::min<size_t>(failed - kFreeFailures, 16);
    wait = std::min(kFirstWait * (int64_t{1} << doublings), kLongestWait);
  }
  // Queues after any earlier reservation: next_turn at now+2s plus a 1 s wait gives a turn at
  // now+3s and a return of 3000 ms.
  auto turn = std::max(now, record.next_turn) + wait;
  record.next_turn = turn;
  // Rounds up, so a positive remainder below one millisecond never reads as zero (run now).
  return std::chrono::ceil<std::chrono::milliseconds>(turn - now);
}

void LoginThrottle::Failed(const std::string& address, Clock::time_point now) {
  std::unique_lock lock(mutex_);
  Record& record = record_of(ThrottleAddress(address), now);
  drop_old(record.failures, now);
  record.failures.push_back(now);
  // Only the newest 13 are kept. Eight failures past the free five already reach the longest wait.
  if (record.failures.size() > kKeptFailures) record.failures.erase(record.failures.begin());
}

LoginThrottle& login_throttle() {
  // Never destroyed, so it can still be used while static objects are torn down at exit.
  static auto* throttle = new LoginThrottle();
  return *throttle;
}

}  // namespace vo
