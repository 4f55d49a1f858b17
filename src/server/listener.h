// One listening socket of the hub: accepts connections and starts an HTTP
// session for each, on the event loop that `Network` hands out next.
//
// A failure to accept is tried again after a moment.
//
// Runs on the listeners' loop; `close` may be posted to it from anywhere.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vo {

class Network;

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Binds and listens on "host:port" (IPv4; a name is resolved over IPv4, an
  // empty host is every address); raises "listen tcp4 ADDRESS: ..." on failure.
  Listener(Network& network, const std::string& address);

  uint16_t port() const;
  // Starts accepting (posted to the listeners' loop).
  void start();
  // Stops accepting and closes the socket; on the listeners' loop.
  void close();

 private:
  void accept_next();
  void on_accept_failure(const boost::system::error_code& ec);

  Network& network_;
  const std::string address_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  bool closed_ = false;
};

}  // namespace vo
