/*
 * Sends a RADIUS request over UDP and waits for a reply the caller accepts, resending at fixed
 * intervals. Exchange first splits the address, resolves it and connects a socket to the first
 * result. It then loops: it sends when the resend time comes, polls until the sooner of the next
 * resend or the deadline, and passes each waiting datagram to `take`. It ends on the first
 * accepted datagram, at the deadline, after max_refused rejected replies, or on a socket error.
 * Socket and AddrInfoFree release the descriptor and the address list on every return.
 */
#include "local/local_radius.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/error.h"
#include "local/local_shell.h"

namespace vo {
namespace {

// A RADIUS packet is at most 4096 bytes; a larger datagram is read whole and
// left for `take` to refuse.
constexpr size_t kDatagramBuffer = 65536;

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

struct AddrInfoFree {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

// For example, 5000 ms gives "5s" and 1500 ms gives "1500ms".
std::string milliseconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Host and port of "host:port"; the brackets of "[v6]:port" are removed.
std::pair<std::pair<std::string, std::string>, Error> split_address(const std::string& address) {
  // Splitting at the last colon keeps IPv6 colons in the host, so "[::1]:5000" gives host "::1"
  // and port "5000". An empty host, as in ":5000", is passed on as empty.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return {{}, NewError("address %s: missing port in address", address)};
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port = address.substr(colon + 1);
  // At most five digits keeps stoi from overflowing. "70000" passes the digit test but is refused
  // by the range check.
  bool numeric = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  if (!numeric || std::stoi(port) > 65535) return {{}, NewError("address %s: invalid port", address)};
  return {{host, port}, std::nullopt};
}

}  // namespace

std::pair<std::string, Error> LocalRadius::Exchange(const std::string& address, const std::string& request,
                                                    const ExchangeLimits& limits,
                                                    const std::function<bool(std::string_view)>& take) {
  auto [host_port, split_error] = split_address(address);
  if (split_error) return {"", split_error};
  const auto& [host, port] = host_port;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // The port is already known to be numeric, so no service-name lookup is done.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    // errno is read at once because with EAI_SYSTEM the reason is held there, not in rc.
    if (int e = errno; rc == EAI_SYSTEM) return {"", NewSystemError(e, "lookup %s: %s", address, ErrnoText(e))};
    return {"", NewError("lookup %s: %s", address, ::gai_strerror(rc))};
  }
  std::unique_ptr<addrinfo, AddrInfoFree> addresses(found);

  Socket sock;
  // Only the first resolved address is used; the others are never tried.
  sock.fd = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
  if (int e = errno; sock.fd < 0) return {"", NewSystemError(e, "socket: %s", ErrnoText(e))};
  // Connecting a datagram socket fixes its peer, so send needs no address and recv gets only
  // datagrams from that peer.
  if (::connect(sock.fd, found->ai_addr, found->ai_addrlen) != 0) {
    int e = errno;
    return {"", NewSystemError(e, "dial udp %s: %s", address, ErrnoText(e))};
  }

  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limits.total;
  // Starting at now makes the first pass of the loop send straight away.
  Clock::time_point next_send = Clock::now();
  int refused = 0;
  std::string datagram(kDatagramBuffer, '\0');
  for (;;) {
    Clock::time_point now = Clock::now();
    if (now >= deadline) return {"", NewError("no reply from %s within %s", address, milliseconds_text(limits.total))};
    if (now >= next_send) {
      ssize_t sent = ::send(sock.fd, request.data(), request.size(), MSG_NOSIGNAL);
      // A send that would block or is interrupted is not an error. next_send still advances, so
      // the request goes out again after one resend interval.
      if (int e = errno; sent < 0 && e != EAGAIN && e != EWOULDBLOCK && e != EINTR)
        return {"", NewSystemError(e, "write udp %s: %s", address, ErrnoText(e))};
      next_send = now + limits.resend;
    }
    Clock::time_point wake = std::min(deadline, next_send);
    // Rounding up keeps a short remainder from becoming a zero timeout that spins; for example,
    // 2.3 ms left waits 3 ms. A wake time already past is clamped to 0.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
    pollfd p{sock.fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, wait.count())));
    if (int e = errno; ready < 0 && e != EINTR) return {"", NewSystemError(e, "poll: %s", ErrnoText(e))};
    // A timeout or an interrupted poll goes back to the top, where the deadline and the resend
    // time are checked.
    if (ready <= 0) continue;
    // Read every datagram that is waiting before sleeping again.
    for (;;) {
      ssize_t n = ::recv(sock.fd, datagram.data(), datagram.size(), 0);
      if (n < 0) {
        int e = errno;
        // No more datagrams are waiting, so control returns to poll.
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) break;
        return {"", NewSystemError(e, "read udp %s: %s", address, ErrnoText(e))};
      }
      std::string_view reply(datagram.data(), static_cast<size_t>(n));
      // The reply is copied out because the buffer is reused by the next recv.
      if (take(reply)) return {std::string(reply), std::nullopt};
      // refused counts across all sends of this exchange, not per batch. With max_refused at 3,
      // the third rejected reply ends the exchange.
      if (++refused >= limits.max_refused) return {"", NewError("%d invalid replies from %s", refused, address)};
    }
  }
}

}  // namespace vo
