/*
 * Opens one IPv4 listening socket and runs its accept loop on the listeners' event loop. Each
 * accepted connection goes through an optional per-peer admission check and is then handed to a
 * new HTTP session on a strand of the loop that next_loop gives. The constructor resolves and
 * binds the address, and start posts the first accept_next. Each completed accept either admits
 * the socket and accepts again, or goes to on_accept_failure, which waits on retry_ before
 * accepting again. closed_, retry_ and acceptor_ are shared by these paths, and close stops both a
 * pending accept and a pending retry.
 */
#include "server/listener.h"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/error.h"
#include "core/log.h"
#include "server/http_session.h"
#include "server/peer_key.h"

namespace vo {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// The retry wait doubles from 50 ms with each failure in a run and is capped at a second: 50, 100,
// 200, 400, 800, 1000, 1000 and so on.
constexpr std::chrono::milliseconds first_backoff{50};
constexpr std::chrono::milliseconds max_backoff{1000};
// A failure this long after the last one starts a new run (and a new record).
constexpr std::chrono::seconds quiet_spell{10};

tcp::endpoint parse_listen_address(const std::string& address) {
  // rfind takes the last colon, so the port is whatever follows it and the host is whatever comes
  // before it.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) throw NewError("listen tcp4 %s: missing port in address", address);
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  int port = -1;
  try {
    size_t used = 0;
    // A port with trailing text such as "80x", or with no digits at all (stoi throws), ends as -1
    // and is rejected below. Port 0 passes and lets the system pick a port, which port() then
    // reports.
    port = std::stoi(port_text, &used);
    if (used != port_text.size()) port = -1;
  } catch (...) {
  }
  if (port < 0 || port > 65535) throw NewError("listen tcp4 %s: unknown port", address);
  if (host.empty()) return tcp::endpoint(net::ip::address_v4::any(), static_cast<uint16_t>(port));
  error_code ec;
  // A dotted IPv4 literal is used as it is; anything else is looked up with a blocking resolve on
  // a private io_context, and the first IPv4 result is taken.
  auto ip = net::ip::make_address_v4(host, ec);
  if (!ec) return tcp::endpoint(ip, static_cast<uint16_t>(port));
  net::io_context io;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(tcp::v4(), host, port_text, ec);
  if (ec || results.empty()) throw NewError("listen tcp4 %s: %v", address, ec.message());
  return results.begin()->endpoint();
}

}  // namespace

Listener::Listener(net::io_context& loop, std::function<net::io_context&()> next_loop, NetworkHandler& handler,
                   const std::string& address, const ListenerLimits& limits)
    : loop_(loop),
      next_loop_(std::move(next_loop)),
      handler_(handler),
      address_(address),
      limits_(limits),
      counts_(limits.unbound_per_address > 0 || limits.per_address > 0 || limits.connections > 0
                  ? std::make_shared<PeerCounts>(address, limits)
                  : nullptr),
      bodies_(std::make_shared<BodyBudget>(limits.buffered_body_bytes, limits.admitted_body_bytes)),
      acceptor_(loop),
      retry_(loop) {
  // Each step runs only if the previous one succeeded, so ec holds the first failure.
  // reuse_address is set before bind so that it applies to the bind.
  auto endpoint = parse_listen_address(address);
  error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw NewError("listen tcp4 %s: %v", address, ec.message());
}

uint16_t Listener::port() const { return acceptor_.local_endpoint().port(); }

void Listener::start() {
  // Posting makes the first accept run on the listeners' loop, whatever thread calls start.
  // shared_from_this requires that the listener is already owned by a shared_ptr, and the capture
  // keeps it alive until the post runs.
  net::post(loop_, [self = shared_from_this()] { self->accept_next(); });
}

void Listener::close() {
  // closed_ is set first so that accept and timer callbacks already queued return without
  // accepting again. Cancelling the timer and closing the acceptor end their waits with
  // operation_aborted.
  closed_ = true;
  error_code ignored;
  retry_.cancel();
  acceptor_.close(ignored);
}

void Listener::accept_next() {
  if (closed_) return;
  try {
    // Each connection is accepted onto a fresh strand of the loop that next_loop hands out, so its
    // session runs there and not on the listeners' loop.
    acceptor_.async_accept(net::make_strand(next_loop_()),
                           [self = shared_from_this()](error_code ec, tcp::socket socket) {
                             if (self->closed_ || ec == net::error::operation_aborted) return;
                             if (ec) {
                               self->on_accept_failure(ec);
                               return;
                             }
                             // A success resets the wait, so the next failure waits 50 ms again;
                             // that failure is still logged only if ten seconds have passed since
                             // the previous one.
                             self->backoff_ = std::chrono::milliseconds(0);
                             self->admit(std::move(socket));
                             self->accept_next();
                           });
  } catch (const boost::system::system_error& e) {
    on_accept_failure(e.code());
  } catch (const std::bad_alloc&) {
    on_accept_failure(make_error_code(boost::system::errc::not_enough_memory));
  }
}

void Listener::admit(tcp::socket socket) {
  PeerPlace place;
  if (counts_) {
    error_code ec;
    auto peer = socket.remote_endpoint(ec);
    // The socket closes when it goes out of scope here.
    if (ec) return;  // gone already
    std::string host = PeerBoundsKey(peer.address().to_string());
    // A peer past a bound is closed before anything is read; otherwise place records the peer
    // under its key.
    if (!counts_->admit(host)) {
      socket.close(ec);
      return;
    }
    place = PeerPlace(counts_, std::move(host));
  }
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::make_shared<HttpSession>(handler_, std::move(socket), limits_, std::move(place), bodies_)->run();
}

void Listener::on_accept_failure(const error_code& ec) {
  // One record for a run of failures; a quiet spell ends the run. The wait
  // grows while failures follow each other and starts short again after an
  // accepted connection.
  auto now = std::chrono::steady_clock::now();
  // last_failure_ is updated on every failure, so failures that keep coming less than ten seconds
  // apart form one run and are logged only once.
  if (!last_failure_ || now - *last_failure_ >= quiet_spell)
    log::Error({{"listener", address_}, {"error", ec.message()}},
               "cannot accept a connection; retrying, open connections are still served");
  last_failure_ = now;
  backoff_ = backoff_.count() == 0 ? first_backoff : std::min(backoff_ * 2, max_backoff);
  retry_.expires_after(backoff_);
  // A wait cancelled by close does not accept again.
  retry_.async_wait([self = shared_from_this()](error_code wait_ec) {
    if (!wait_ec) self->accept_next();
  });
}

}  // namespace vo
