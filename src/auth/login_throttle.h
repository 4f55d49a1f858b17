// The slowing of repeated failed logins from one address: password guessing
// gets a few tries a minute, not hundreds a second.
//
// An address that has failed `kFreeFailures` times within the last minute
// waits before each further attempt runs: `kFirstWait`, doubling with each
// further failure up to `kLongestWait`. Attempts from one address take turns:
// one sent while another waits is put after it, so parallel connections gain
// nothing. A success clears nothing (failures age out after the minute), and
// no other address is slowed. The callers wait on the connection's own timer
// (Request::Defer, the API's put-off reply), never on a thread.
//
// The address is the login's client address, cut to what names the client: of
// a list of forwarded addresses the last one (the one the front web server
// itself added), without a port, counted by its bounds key (server/peer_key.h:
// the bridge's addresses that are no tenant's share one). Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vo {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr size_t kFreeFailures = 5;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::milliseconds kFirstWait{500};
  static constexpr std::chrono::milliseconds kLongestWait{4000};
  // Addresses tracked at most; past them every new address shares one record
  // (slowed together rather than not at all).
  static constexpr size_t kMaxAddresses = 65536;

  // How long the attempt about to be made from `address` waits before it
  // runs, its turn reserved (zero: it runs now).
  std::chrono::milliseconds Turn(const std::string& address, Clock::time_point now = Clock::now());
  // An attempt from `address` failed (a wrong name, password or key).
  void Failed(const std::string& address, Clock::time_point now = Clock::now());

 private:
  struct Record {
    std::vector<Clock::time_point> failures;  // within the window, oldest first
    Clock::time_point next_turn{};
  };
  Record& record_of(const std::string& address, Clock::time_point now);
  void prune(Clock::time_point now);

  std::mutex mutex_;
  std::map<std::string, Record> records_;
};

// The part of a client address that names the client (see above).
std::string ThrottleAddress(const std::string& remote_address);

// The process-wide throttle of the console's and the API's logins.
LoginThrottle& login_throttle();

}  // namespace vo
