// LocalRadius: the RADIUS exchange over a UDP socket of the host's network.
//
// Thread-safe (see host/radius.h). Each exchange resolves the host with the
// system resolver (which may block before the time limit starts), opens one
// non-blocking datagram socket connected to the server, and waits with poll()
// for replies until the next resend or the end of the time limit, whichever
// comes first. The socket is closed on every path out.
#pragma once

#include "host/radius.h"

namespace vo {

class LocalRadius : public Radius {
 public:
  std::pair<std::string, Error> Exchange(const std::string& address, const std::string& request,
                                         const ExchangeLimits& limits,
                                         const std::function<bool(std::string_view)>& take) override;
};

}  // namespace vo
