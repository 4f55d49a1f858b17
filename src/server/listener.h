// One listening socket of the hub: accepts connections on the listeners' event
// loop and starts an HTTP session for each, with the hub's handler, on the
// event loop that `next_loop` hands out.
//
// A failure to accept (out of descriptors, EMFILE or ENFILE; an aborted
// connection, ECONNABORTED; out of buffers or memory, ENOBUFS or ENOMEM; or
// any other) is transient: the listener writes one ERROR record for the run of
// failures, waits a moment (longer while they go on, at most a second) and
// accepts again; connections already open are served throughout. A run ends
// only after a quiet spell with no failure: near the descriptor limit, accepts
// and failures alternate as connections come and go, and that is one run, not
// one record per connection. Only a listener that cannot be opened raises.
//
// A listener whose limits bound its connections (of one address without a
// session, of one address, or in all) closes a connection past a bound at
// once, before reading from it. Its connections share one budget of the
// request bodies they hold.
//
// Runs on the listeners' loop; `close` may be posted to it from anywhere.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/network_handler.h"

namespace vo {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Binds and listens on "host:port" (IPv4; a name is resolved over IPv4, an
  // empty host is every address); raises "listen tcp4 ADDRESS: ..." on failure.
  Listener(boost::asio::io_context& loop, std::function<boost::asio::io_context&()> next_loop, NetworkHandler& handler,
           const std::string& address, const ListenerLimits& limits);

  uint16_t port() const;
  // Starts accepting (posted to the listeners' loop).
  void start();
  // Stops accepting and closes the socket; on the listeners' loop.
  void close();

 private:
  void accept_next();
  // Starts the session of an accepted connection, or closes it past the bound.
  void admit(boost::asio::ip::tcp::socket socket);
  void on_accept_failure(const boost::system::error_code& ec);

  boost::asio::io_context& loop_;
  const std::function<boost::asio::io_context&()> next_loop_;
  NetworkHandler& handler_;
  const std::string address_;
  const ListenerLimits limits_;
  // The connections of each peer address and in all; null without a bound.
  const std::shared_ptr<PeerCounts> counts_;
  const std::shared_ptr<BodyBudget> bodies_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::chrono::milliseconds backoff_{0};
  // When the last failure happened; none yet while empty.
  std::optional<std::chrono::steady_clock::time_point> last_failure_;
  bool closed_ = false;
};

}  // namespace vo
