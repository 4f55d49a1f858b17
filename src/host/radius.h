// Radius: the datagram exchange with a RADIUS server. The packets themselves
// (what is sent, which reply is the answer) are the caller's; this interface
// only carries them over UDP with the caller's timing.
//
// Thread-safe: yes. Every exchange has a socket of its own and nothing is kept
// between calls, so exchanges run in parallel. Raises or returns: Exchange
// returns its error (a login branches on it to try the next server) and raises
// only what its `take` function raises.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace vo {

// How long one exchange may take and how much it puts up with.
struct ExchangeLimits {
  std::chrono::milliseconds total{5000};   // from the first send to giving up
  std::chrono::milliseconds resend{1000};  // the request is sent again this often
  int max_refused = 10;                    // datagrams `take` refused before giving up
};

class Radius {
 public:
  virtual ~Radius() = default;
  // Sends `request` as one datagram to `address` ("host:port": a host name, an
  // IPv4 address or an IPv6 address in brackets; the first address the name
  // resolves to) from a socket connected to it, so only datagrams from that
  // address and port come back. The request is sent again every
  // `limits.resend` until a reply is taken. Every datagram that comes back is
  // handed to `take`; the first one it takes is the result, one it refuses is
  // dropped. Changes nothing on the host.
  // Errors: an address without a port or that cannot be resolved, a socket,
  // send or receive failure (a closed port on the peer shows as "connection
  // refused"), no reply taken within `limits.total`, `limits.max_refused`
  // datagrams refused.
  virtual std::pair<std::string, Error> Exchange(const std::string& address, const std::string& request,
                                                 const ExchangeLimits& limits,
                                                 const std::function<bool(std::string_view)>& take) = 0;
};

// Forwards every operation to another adapter: a test derives from it and
// overrides what it wants to observe or fail, keeping the rest real.
class RadiusWrapper : public Radius {
 public:
  explicit RadiusWrapper(Radius* target) : target_(target) {}
  Radius* target() const { return target_; }

  std::pair<std::string, Error> Exchange(const std::string& address, const std::string& request,
                                         const ExchangeLimits& limits,
                                         const std::function<bool(std::string_view)>& take) override {
    return target_->Exchange(address, request, limits, take);
  }

 private:
  Radius* target_;
};

// The process-wide RADIUS transport; set at start-up (tests swap in fakes).
extern Radius* radius;

}  // namespace vo
