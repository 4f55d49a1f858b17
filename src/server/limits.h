// The limits of each listener of the hub, the counts of the connections a
// listener holds, and what one connection may leave unwritten.
//
// The local listener (127.0.0.1:8080) serves the front web server and the
// command-line modes: frames and bodies of up to 64 MiB, and at most
// `kMaxBufferedBodyBytes` of bodies held at once beyond those of at most
// `kAlwaysAdmittedBodyBytes` (a larger body past it gets 503). The tenants'
// listener (the bridge's, which every tenant container reaches) serves outside
// input: bodies of up to `tenant_body_bytes`, frames of up to 64 KiB before
// and after a login, at most `tenant_unbound_per_address` connections of one
// address without a session, `kTenantConnectionsPerAddress` of one address in
// all and `kTenantConnections` in all. A request's header and body must arrive
// within `request_time`: on the tenants' listener counted from the start of the
// wait for its header (so a kept-alive connection idle that long is closed), on
// the local one from the request's first byte (a kept-alive connection may
// stay idle for `kLocalIdleTime`). A console connection that has no session
// `login_time` after its upgrade (or after its logout) is closed; a logged-in
// connection has no idle limit. On both, a console connection's requests and
// reading pause while it holds more than `kMaxUnwrittenBytes` unwritten, and it
// is closed when that has not shrunk for `kUnwrittenStallTime` or when a
// message finds more than `kMaxUnwrittenHardBytes` ahead of it.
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
// The bridge's connections of one address whatever their login state, and in
// all. The server raises its soft limit of open files to the hard one at
// start-up (hundreds of thousands where systemd starts it, 4,096 or more
// elsewhere); 1,024 bridge connections leave the rest to the local listener,
// the database, the host commands and the LXD, MariaDB and RADIUS connections,
// and are far more than a few hundred tenants' consoles and integrators need.
inline constexpr size_t kTenantConnectionsPerAddress = 64;
inline constexpr size_t kTenantConnections = 1024;
// What one console connection may leave unwritten before its requests and
// its reading pause; closed when that has not shrunk for the stall time, or
// when a message finds more than the hard bound ahead of it (pushes go on
// while the requests pause).
inline constexpr size_t kMaxUnwrittenBytes = 8u << 20;
inline constexpr size_t kMaxUnwrittenHardBytes = 4 * kMaxUnwrittenBytes;
inline constexpr std::chrono::milliseconds kUnwrittenStallTime = std::chrono::seconds(30);
// The bodies held at once by one listener's connections; a body up to the
// small size is always admitted, so a few slow large ones cannot lock the
// System Owner out.
inline constexpr size_t kMaxBufferedBodyBytes = 256u << 20;
inline constexpr size_t kAlwaysAdmittedBodyBytes = 1u << 20;
// How long a kept-alive connection of the local listener may wait for its
// next request: the front web server keeps its backend connections for reuse.
inline constexpr std::chrono::milliseconds kLocalIdleTime = std::chrono::minutes(15);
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
  // The connections one peer address may hold open without a session, one
  // address in all, and the listener in all; 0: no bound (the local listener,
  // where every client is the front web server).
  size_t unbound_per_address = 0;
  size_t per_address = 0;
  size_t connections = 0;
  // 0: a request's time counts from the start of the wait for its header.
  // Otherwise it counts from the request's first byte, and a connection may
  // wait this long for that byte.
  std::chrono::milliseconds idle_time{0};
  // A console connection's unwritten bytes (see above).
  size_t unwritten_bytes = kMaxUnwrittenBytes;
  size_t unwritten_hard_bytes = kMaxUnwrittenHardBytes;
  std::chrono::milliseconds unwritten_stall_time = kUnwrittenStallTime;
  // The bodies the listener's connections hold at once; a body of at most
  // `admitted_body_bytes` is never refused for it.
  size_t buffered_body_bytes = kMaxBufferedBodyBytes;
  size_t admitted_body_bytes = kAlwaysAdmittedBodyBytes;
};

ListenerLimits LimitsOf(ListenerKind kind);

// ---- internal to the hub's network side ----

// The connections of each peer address of one listener: those without a
// session, and all of them; and the listener's connections in all. A bound of
// 0 bounds nothing. The first refusal of an address writes one WARN record;
// the next comes only once the address has held no connection (for the
// listener's bound, once it holds half of it).
class PeerCounts {
 public:
  PeerCounts(std::string listener, const ListenerLimits& limits)
      : listener_(std::move(listener)),
        unbound_(limits.unbound_per_address),
        per_address_(limits.per_address),
        all_(limits.connections) {}
  // Counts a new connection of `address` (open, without a session); false
  // (nothing counted) when any bound is reached. Every connection of a
  // listener with counts is admitted through here.
  bool admit(const std::string& address);
  // Ends the connection's count (it is closed).
  void leave(const std::string& address);
  // The count without a session: `take` counts one more (false, nothing
  // counted, at the bound, unless `always`), `give_back` one less.
  bool take(const std::string& address, bool always = false);
  void give_back(const std::string& address);

 private:
  struct Count {
    size_t unbound = 0;
    size_t open = 0;
    bool refused = false;
  };
  void forget_if_empty(std::map<std::string, Count>::iterator it);

  const std::string listener_;
  const size_t unbound_, per_address_, all_;
  std::mutex mutex_;
  std::map<std::string, Count> counts_;
  size_t open_ = 0;
  bool refused_all_ = false;
};

// One connection's places in its listener's counts: among the open ones from
// acceptance until it is closed (`leave`, or its end), and among those without
// a session until one is bound, and again after a logout. Without counts it is
// nothing.
class PeerPlace {
 public:
  PeerPlace() = default;
  // For a connection that `counts->admit(address)` admitted.
  PeerPlace(std::shared_ptr<PeerCounts> counts, std::string address)
      : counts_(std::move(counts)), address_(std::move(address)), held_(counts_ != nullptr), open_(held_) {}
  PeerPlace(PeerPlace&& other) noexcept { *this = std::move(other); }
  PeerPlace& operator=(PeerPlace&& other) noexcept {
    leave();
    counts_ = std::move(other.counts_);
    address_ = std::move(other.address_);
    held_ = other.held_;
    open_ = other.open_;
    other.held_ = other.open_ = false;
    return *this;
  }
  ~PeerPlace() { leave(); }

  // The place without a session given back (a session is bound).
  void release() {
    if (held_) counts_->give_back(address_);
    held_ = false;
  }
  // Counted again whatever the count (a connection that logs out stays open).
  void retake() {
    if (counts_ && open_ && !held_) held_ = counts_->take(address_, true);
  }
  // Both places given back: the connection is closed.
  void leave() {
    release();
    if (open_) counts_->leave(address_);
    open_ = false;
  }

 private:
  std::shared_ptr<PeerCounts> counts_;
  std::string address_;
  bool held_ = false;
  bool open_ = false;
};

// The bytes of request bodies that one listener's connections hold at once.
class BodyBudget {
 public:
  BodyBudget(size_t bound, size_t admitted) : bound_(bound), admitted_(admitted) {}
  // Counts `bytes` more of a body that holds `body_total` with them; false
  // (nothing counted) when that passes the bound and the body is larger than
  // the size always admitted. A bound of 0 bounds nothing.
  bool reserve(size_t bytes, size_t body_total);
  void give_back(size_t bytes);

 private:
  const size_t bound_, admitted_;
  std::mutex mutex_;
  size_t held_ = 0;
};

}  // namespace vo
