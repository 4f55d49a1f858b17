// The limits of each listener of the hub, and the count of the connections one
// peer address holds open without a session on a listener that bounds it.
//
// The local listener (127.0.0.1:8080) serves the front web server and the
// command-line modes: frames and bodies of up to 64 MiB. The tenants' listener
// (the bridge's, which every tenant container reaches) serves outside input:
// bodies of up to `tenant_body_bytes`, frames of up to 64 KiB before and after
// a login, and at most `tenant_unbound_per_address` connections of one address
// without a session. On both, a request's header and body must arrive within
// `request_time` of the start of its header, and a console connection that
// has no session `login_time` after its upgrade (or after its logout) is
// closed; a logged-in connection has no idle limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vo {

// Limits where the protocol sets none.
inline constexpr size_t max_frame_bytes = 64u << 20;
inline constexpr size_t max_unbound_frame_bytes = 64u << 10;
inline constexpr size_t max_body_bytes = 64u << 20;
inline constexpr size_t max_header_bytes = 64u << 10;
// The largest body of the tenants' listener: any request a tenant's own key
// may make is far smaller.
inline constexpr size_t tenant_body_bytes = 1u << 20;
inline constexpr size_t tenant_unbound_per_address = 32;
inline constexpr std::chrono::milliseconds request_time = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds login_time = std::chrono::seconds(30);

// Whom a listener serves.
enum class ListenerKind {
  kLocal,    // the front web server and the command-line modes
  kTenants,  // the tenant containers: outside input
};

struct ListenerLimits {
  size_t body_bytes = max_body_bytes;                    // a larger body gets 413
  size_t frame_bytes = max_frame_bytes;                  // a frame with a session bound
  size_t unbound_frame_bytes = max_unbound_frame_bytes;  // a frame before a login
  size_t header_bytes = max_header_bytes;
  std::chrono::milliseconds request_time = vo::request_time;
  std::chrono::milliseconds login_time = vo::login_time;
  // The connections one peer address may hold open without a session; 0: no
  // bound (the local listener, where every client is the front web server).
  size_t unbound_per_address = 0;
};

ListenerLimits LimitsOf(ListenerKind kind);

// ---- internal to the hub's network side ----

// The connections without a session of each peer address of one listener.
// The first refusal of an address writes one WARN record; the next comes only
// once the address has held no connection.
class PeerCounts {
 public:
  PeerCounts(std::string listener, size_t bound) : listener_(std::move(listener)), bound_(bound) {}
  // Counts one more connection of `address`; false (nothing counted) when it
  // holds `bound` already, unless `always`.
  bool take(const std::string& address, bool always = false);
  void give_back(const std::string& address);

 private:
  struct Count {
    size_t open = 0;
    bool refused = false;
  };
  const std::string listener_;
  const size_t bound_;
  std::mutex mutex_;
  std::map<std::string, Count> counts_;
};

// One connection's place in its listener's counts: held from acceptance until
// a session is bound, and again after a logout. Without counts it is nothing.
class PeerPlace {
 public:
  PeerPlace() = default;
  PeerPlace(std::shared_ptr<PeerCounts> counts, std::string address)
      : counts_(std::move(counts)), address_(std::move(address)), held_(counts_ != nullptr) {}
  PeerPlace(PeerPlace&& other) noexcept { *this = std::move(other); }
  PeerPlace& operator=(PeerPlace&& other) noexcept {
    release();
    counts_ = std::move(other.counts_);
    address_ = std::move(other.address_);
    held_ = other.held_;
    other.held_ = false;
    return *this;
  }
  ~PeerPlace() { release(); }

  void release() {
    if (held_) counts_->give_back(address_);
    held_ = false;
  }
  // Counted again whatever the count (a connection that logs out stays open).
  void retake() {
    if (counts_ && !held_) held_ = counts_->take(address_, true);
  }

 private:
  std::shared_ptr<PeerCounts> counts_;
  std::string address_;
  bool held_ = false;
};

}  // namespace vo
