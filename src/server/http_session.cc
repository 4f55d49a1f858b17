/*
 * Drives one HTTP connection through reading a header, an optional "100 Continue", the body,
 * routing, the work on a worker and the write, then back to `read_next` while the connection is
 * kept alive. All socket, parser and timer steps run on the stream's executor; handler code runs
 * on workers and posts its result back there. The body budget is held in `body_held_` from the
 * header until `write`, `write_streamed`, `read_next`, `close`, the hand-off to the console or the
 * destructor gives it back. `parser_` is made again for each request.
 */
#include "server/http_session.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http.hpp>

#include "core/error.h"
#include "core/log.h"
#include "core/text.h"
#include "server/console_session.h"

namespace vo {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// The first value of a header (its first line), empty when absent.
std::string first_value(const HttpRequest& request, std::string_view name) {
  auto it = request.find(name);
  return it == request.end() ? std::string() : std::string(it->value());
}

}  // namespace

std::string forwarded_address(const HttpRequest& request, bool peer_is_loopback, const std::string& peer_fallback) {
  if (peer_is_loopback) {
    auto forwarded = first_value(request, "X-Forwarded-For");
    if (!forwarded.empty()) return forwarded;
  }
  return peer_fallback;
}

bool is_console_upgrade(const HttpRequest& request) {
  // Substring tests, so "Connection: keep-alive, Upgrade" passes: lowered, it contains "upgrade".
  return LowerAscii(first_value(request, "Connection")).find("upgrade") != std::string::npos &&
         LowerAscii(first_value(request, "Upgrade")).find("websocket") != std::string::npos;
}

void not_found(HttpResponse& response) {
  response.result(http::status::not_found);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = "404 page not found";
}

HttpSession::HttpSession(NetworkHandler& handler, tcp::socket&& socket, const ListenerLimits& limits, PeerPlace place,
                         std::shared_ptr<BodyBudget> bodies)
    : handler_(handler),
      limits_(limits),
      place_(std::move(place)),
      bodies_(std::move(bodies)),
      stream_(std::move(socket)),
      later_timer_(stream_.get_executor()) {
  // Set on each new parser in `read_next`; the error it sets fails the read, and `on_read` turns
  // that into 503 through `body_refused_`.
  chunk_header_ = [this](uint64_t size, std::string_view, error_code& ec) {
    if (!reserve_body(size)) ec = net::error::no_buffer_space;
  };
}

// A session dropped mid-request must not keep its body bytes counted in the shared budget.
HttpSession::~HttpSession() { give_back_body(); }

bool HttpSession::reserve_body(uint64_t bytes) {
  // Without a budget, or for a zero-length chunk or body, nothing is counted.
  if (!bodies_ || bytes == 0) return true;
  if (body_held_ + bytes > limits_.body_bytes) return true;  // the body limit answers 413
  // The budget gets both the new bytes and the connection's total after them; a refusal is
  // remembered so `on_read` can tell it from other read errors.
  if (!bodies_->reserve(bytes, body_held_ + bytes)) {
    body_refused_ = true;
    return false;
  }
  // Bytes add up across chunks: chunks of 1000 and 500 hold 1500, all given back at once.
  body_held_ += bytes;
  return true;
}

void HttpSession::give_back_body() {
  if (bodies_ && body_held_ > 0) bodies_->give_back(body_held_);
  body_held_ = 0;
  // Cleared so the next request starts with no refusal.
  body_refused_ = false;
}

void HttpSession::run() {
  error_code ec;
  // If the peer is already gone this fails and `peer_` keeps its defaults.
  auto peer = stream_.socket().remote_endpoint(ec);
  if (!ec) {
    peer_.loopback = peer.address().is_loopback();
    peer_.host = peer.address().to_string();
    peer_.host_port = peer_.host + ":" + std::to_string(peer.port());
  }
  net::dispatch(stream_.get_executor(), beast::bind_front_handler(&HttpSession::read_next, shared_from_this()));
}

void HttpSession::read_next() {
  // The previous request's body is no longer counted, and a fresh parser is needed because a beast
  // parser takes one message only.
  give_back_body();
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(limits_.header_bytes));
  parser_->body_limit(limits_.body_bytes);
  parser_->on_chunk_header(chunk_header_);
  // Bytes already buffered (a pipelined request) mean the request has begun, so its `request_time`
  // starts at once.
  if (limits_.idle_time.count() == 0 || buffer_.size() > 0) {
    read_header();
    return;
  }
  // The request's time starts with its first byte.
  stream_.expires_after(limits_.idle_time);
  // Waits up to `idle_time` for the first bytes; an expiry comes back as an error and closes the
  // connection.
  stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, size_t read) {
    if (ec) {
      self->close();
      return;
    }
    self->buffer_.commit(read);
    self->read_header();
  });
}

void HttpSession::read_header() {
  // One deadline for the header and the body; the stream closes the socket
  // when it passes.
  stream_.expires_after(limits_.request_time);
  http::async_read_header(stream_, buffer_, *parser_,
                          beast::bind_front_handler(&HttpSession::on_header, shared_from_this()));
}

void HttpSession::refuse(http::status status, const char* text) {
  // Version 11 is used because the header may not have been parsed; `write` with keep-alive false
  // closes after sending.
  auto response = std::make_shared<HttpResponse>(status, 11);
  response->set(http::field::content_type, "text/plain; charset=utf-8");
  response->body() = text;
  write(response, false);
}

// A client that asks "Expect: 100-continue" (curl does for a body over 1 MiB)
// waits for the interim response before it sends the body.
void HttpSession::on_header(error_code ec, size_t) {
  if (ec) {
    on_read(ec, 0);
    return;
  }
  // A body of a known length counts from its header, before any of it is read.
  if (auto length = parser_->content_length(); length && !reserve_body(*length)) {
    refuse(http::status::service_unavailable, "server busy: too many request bodies at once");
    return;
  }
  const HttpRequest& request = parser_->get();
  // HTTP/1.0, a request already complete, or no "Expect: 100-continue" goes straight to the body.
  if (request.version() < 11 || parser_->is_done() || !beast::iequals(first_value(request, "Expect"), "100-continue")) {
    read_body();
    return;
  }
  // The interim response is captured by the handler so it lives until written.
  auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, request.version());
  http::async_write(stream_, *interim, [self = shared_from_this(), interim](error_code written, size_t) {
    if (written) {
      self->close();
      return;
    }
    self->read_body();
  });
}

void HttpSession::read_body() {
  http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
}

void HttpSession::on_read(error_code ec, size_t) {
  // Checked first: a body over the limit gets 413, and `refuse` closes the connection after it.
  if (ec == http::error::body_limit) {
    refuse(http::status::payload_too_large, "request body too large");
    return;
  }
  // Any other read error after a budget refusal comes from the chunk callback, so it gets 503
  // rather than a silent close.
  if (ec && body_refused_) {
    refuse(http::status::service_unavailable, "server busy: too many request bodies at once");
    return;
  }
  if (ec) {
    close();
    return;
  }
  // The response's work must not be cut short by the request's deadline.
  stream_.expires_never();
  route(parser_->release());
}

void HttpSession::route(HttpRequest request) {
  std::string_view target = request.target();
  // The query is dropped: "/?x=1" routes as "/".
  std::string path(target.substr(0, target.find('?')));
  if (path == "/" && is_console_upgrade(request)) {
    auto remote = forwarded_address(request, peer_.loopback, peer_.host);
    // The stream and the place move into the console session, so this session must not touch them
    // afterwards; the body budget is given back first.
    give_back_body();
    std::make_shared<ConsoleSession>(handler_, std::move(stream_), std::move(remote), limits_, std::move(place_))
        ->accept(std::move(request));
    return;
  }
  // Read before the request is moved away.
  bool keep_alive = request.keep_alive();
  if (auto work = handler_.route(path, request, peer_)) {
    respond_from_worker(std::make_shared<HttpRequest>(std::move(request)), keep_alive, std::move(work));
    return;
  }
  // Built as 200 and turned into 404 by `not_found`.
  auto response = std::make_shared<HttpResponse>(http::status::ok, request.version());
  not_found(*response);
  write(response, keep_alive);
}

void HttpSession::respond_from_worker(const std::shared_ptr<HttpRequest>& request, bool keep_alive, HttpWork work) {
  // The work runs on a worker; every result is posted back to the stream's executor, so the socket
  // is only touched there.
  handler_.workers().Post([self = shared_from_this(), request, keep_alive, work = std::move(work)] {
    auto response = std::make_shared<HttpResponse>(http::status::ok, request->version());
    BodyChunks chunks;
    try {
      HttpOutcome outcome = work(*response, *request);
      // A deferred answer wins: any chunks in the same outcome are not used.
      if (outcome.later.then) {
        net::post(self->stream_.get_executor(),
                  [self, request, keep_alive, later = std::move(outcome.later)]() mutable {
                    self->respond_later(request, keep_alive, std::move(later));
                  });
        return;
      }
      chunks = std::move(outcome.chunks);
    } catch (...) {
      log::Debug("http handler error: %v", current_error(__FILE__, __LINE__).message());
      *response = HttpResponse(http::status::internal_server_error, request->version());
      response->set(http::field::content_type, "text/plain; charset=utf-8");
      response->body() = "internal server error";
      chunks = nullptr;
    }
    if (chunks) {
      net::post(self->stream_.get_executor(),
                [self, response, keep_alive, chunks = std::make_shared<BodyChunks>(std::move(chunks))]() mutable {
                  self->write_streamed(response, keep_alive, std::move(chunks));
                });
      return;
    }
    net::post(self->stream_.get_executor(), [self, response, keep_alive] { self->write(response, keep_alive); });
  });
}

void HttpSession::respond_later(const std::shared_ptr<HttpRequest>& request, bool keep_alive, LaterResponse later) {
  // One timer serves the connection because its requests run one at a time; the handler goes on to
  // the worker whatever error the wait reports.
  later_timer_.expires_after(later.delay);
  later_timer_.async_wait(
      [self = shared_from_this(), request, keep_alive, then = std::move(later.then)](error_code) mutable {
        self->handler_.workers().Post([self, request, keep_alive, then = std::move(then)] {
          auto response = std::make_shared<HttpResponse>(http::status::ok, request->version());
          try {
            then(*response);
          } catch (...) {
            log::Debug("http handler error: %v", current_error(__FILE__, __LINE__).message());
            *response = HttpResponse(http::status::internal_server_error, request->version());
            response->set(http::field::content_type, "text/plain; charset=utf-8");
            response->body() = "internal server error";
          }
          net::post(self->stream_.get_executor(), [self, response, keep_alive] { self->write(response, keep_alive); });
        });
      });
}

void HttpSession::write_streamed(const std::shared_ptr<HttpResponse>& head, bool keep_alive,
                                 std::shared_ptr<BodyChunks> chunks) {
  give_back_body();
  // An HTTP/1.0 client cannot take chunks: its body ends with the connection.
  bool chunked = head->version() >= 11;
  if (!chunked) keep_alive = false;
  head->keep_alive(keep_alive);
  head->body().clear();
  // The length is unknown, so any Content-Length the handler set is removed.
  head->erase(http::field::content_length);
  head->chunked(chunked);
  // The serializer is shared and captured by the handler so it outlives the async write of the
  // head.
  auto serializer = std::make_shared<http::response_serializer<http::string_body>>(*head);
  http::async_write_header(
      stream_, *serializer,
      [self = shared_from_this(), head, serializer, chunks, keep_alive, chunked](error_code ec, size_t) mutable {
        if (ec) {
          self->close();
          return;
        }
        self->next_piece(std::move(chunks), keep_alive, chunked);
      });
}

void HttpSession::next_piece(std::shared_ptr<BodyChunks> chunks, bool keep_alive, bool chunked) {
  // The body callback runs on a worker; it fills `piece` and returns whether more pieces follow.
  handler_.workers().Post([self = shared_from_this(), chunks = std::move(chunks), keep_alive, chunked]() mutable {
    auto piece = std::make_shared<std::string>();
    bool more = false;
    try {
      more = (*chunks)(*piece);
    } catch (...) {
      log::Debug("http handler error: %v", current_error(__FILE__, __LINE__).message());
      net::post(self->stream_.get_executor(), [self] { self->close(); });
      return;
    }
    net::post(self->stream_.get_executor(),
              [self, chunks = std::move(chunks), piece, more, keep_alive, chunked]() mutable {
                self->write_piece(std::move(chunks), piece, more, keep_alive, chunked);
              });
  });
}

void HttpSession::write_piece(std::shared_ptr<BodyChunks> chunks, std::shared_ptr<std::string> piece, bool more,
                              bool keep_alive, bool chunked) {
  auto self = shared_from_this();
  if (!more) {
    // Released before the final write so the producer does not live on with the connection.
    chunks.reset();
    if (!chunked) {
      close();
      return;
    }
    // Chunked bodies end with the last chunk; the connection then reads the next request if kept
    // alive.
    net::async_write(stream_, http::make_chunk_last(), [self, keep_alive](error_code ec, size_t) {
      if (ec || !keep_alive) {
        self->close();
        return;
      }
      self->read_next();
    });
    return;
  }
  // Each written piece asks a worker for the next, so only one piece is in flight.
  auto written = [self, chunks, piece, keep_alive, chunked](error_code ec, size_t) mutable {
    if (ec) {
      self->close();
      return;
    }
    self->next_piece(std::move(chunks), keep_alive, chunked);
  };
  if (chunked) {
    // `piece` is captured by `written`, which keeps the buffer alive during the write.
    net::async_write(stream_, http::make_chunk(net::buffer(*piece)), std::move(written));
  } else {
    net::async_write(stream_, net::buffer(*piece), std::move(written));
  }
}

// The request's body is no longer needed once its response is made.
void HttpSession::write(const std::shared_ptr<HttpResponse>& response, bool keep_alive) {
  give_back_body();
  response->keep_alive(keep_alive);
  // Sets Content-Length (or chunking) from the body before writing.
  response->prepare_payload();
  http::async_write(stream_, *response, [self = shared_from_this(), response, keep_alive](error_code ec, size_t) {
    if (ec || !keep_alive) {
      self->close();
      return;
    }
    self->read_next();
  });
}

void HttpSession::close() {
  give_back_body();
  // Gives back the listener place this connection held; the send side is shut before the socket
  // closes.
  place_.leave();
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.socket().close(ignored);
}

}  // namespace vo
