// One HTTP connection of the hub: reads a request, asks the handler for its
// route, runs the work on a worker, writes the response, and reads the next
// request while the connection is kept alive (so one connection's requests
// run one at a time, in order); a request that expects "100 Continue" gets it
// once its header is read. A console upgrade at "/" hands the connection
// over to a `ConsoleSession`.
//
// A request's header and body must arrive within the listener's
// `request_time`: a request still incomplete then ends the connection. With
// no `idle_time` the time counts from the start of the wait for its header
// (for a kept-alive connection, from the end of the previous response);
// otherwise from the request's first byte, which may take `idle_time` to come.
//
// A body counts in the listener's `BodyBudget` from its header (chunked: from
// each chunk's header) until the response is written; a body the budget does
// not admit gets 503 and ends the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "server/hub_stream.h"
#include "server/network_handler.h"

namespace vo {

// The client address of a request: the first "X-Forwarded-For" value when the
// peer is a loopback address (the front web server) and the value is not
// empty, otherwise `peer_fallback`.
std::string forwarded_address(const HttpRequest& request, bool peer_is_loopback, const std::string& peer_fallback);

// The hand-written upgrade test: the first "Connection" value contains
// "upgrade" and the first "Upgrade" value contains "websocket", both without
// regard to case.
bool is_console_upgrade(const HttpRequest& request);

// The body of 404 "404 page not found".
void not_found(HttpResponse& response);

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(NetworkHandler& handler, boost::asio::ip::tcp::socket&& socket, const ListenerLimits& limits,
              PeerPlace place, std::shared_ptr<BodyBudget> bodies);
  ~HttpSession();
  void run();

 private:
  void read_next();
  void read_header();
  void on_header(boost::system::error_code ec, size_t);
  // Counts `bytes` more of the body in the budget; false when refused.
  bool reserve_body(uint64_t bytes);
  void give_back_body();
  void refuse(boost::beast::http::status status, const char* text);
  void read_body();
  void on_read(boost::system::error_code ec, size_t);
  void route(HttpRequest request);
  void respond_from_worker(const std::shared_ptr<HttpRequest>& request, bool keep_alive, HttpWork work);
  // The answer put off: the wait on the connection's timer, then the response
  // made on a worker.
  void respond_later(const std::shared_ptr<HttpRequest>& request, bool keep_alive, LaterResponse later);
  void write(const std::shared_ptr<HttpResponse>& response, bool keep_alive);
  // A streamed body: the head, then one piece at a time, each taken on a
  // worker once the previous one is written.
  void write_streamed(const std::shared_ptr<HttpResponse>& head, bool keep_alive, std::shared_ptr<BodyChunks> chunks);
  void next_piece(std::shared_ptr<BodyChunks> chunks, bool keep_alive, bool chunked);
  void write_piece(std::shared_ptr<BodyChunks> chunks, std::shared_ptr<std::string> piece, bool more, bool keep_alive,
                   bool chunked);
  void close();

  NetworkHandler& handler_;
  const ListenerLimits limits_;
  PeerPlace place_;
  const std::shared_ptr<BodyBudget> bodies_;
  // The body bytes of the current request counted in `bodies_`.
  uint64_t body_held_ = 0;
  bool body_refused_ = false;
  std::function<void(uint64_t, std::string_view, boost::system::error_code&)> chunk_header_;
  HubStream stream_;
  boost::asio::steady_timer later_timer_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  Peer peer_;
};

}  // namespace vo
