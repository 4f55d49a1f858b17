#include "server/network.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <deque>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/log.h"
#include "core/util.h"

namespace vo {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The first value of a header (its first line), empty when absent.
std::string first_value(const HttpRequest& request, std::string_view name) {
  auto it = request.find(name);
  return it == request.end() ? std::string() : std::string(it->value());
}

std::mutex api_mutex;
ApiHandler& api_handler() {
  static auto* handler = new ApiHandler();
  return *handler;
}

void invalid_request(HttpResponse& response) {
  response.result(http::status::ok);
  response.set(http::field::content_type, "application/json");
  response.body() = R"({"status":"error","error":"Invalid request"})";
}

void not_found(HttpResponse& response) {
  response.result(http::status::not_found);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = "404 page not found";
}

// Consecutive requests of a client on one listener keep their order: at most
// one request per HTTP connection runs at a time.
class HttpSession;

// One console connection: reads frames, hands each to the connection's
// request queue, and writes the outgoing queue one frame at a time. All of its
// state is touched only on its strand.
class ConsoleConnection : public ClientLink, public std::enable_shared_from_this<ConsoleConnection> {
 public:
  ConsoleConnection(WS::Impl& impl, beast::tcp_stream&& stream, std::string remote_address)
      : impl_(impl), ws_(std::move(stream)), remote_address_(std::move(remote_address)), requests_(impl.workers) {}

  void accept(HttpRequest request) {
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    ws_.read_message_max(max_frame_bytes);
    ws_.auto_fragment(false);
    request_ = std::move(request);
    ws_.async_accept(request_, beast::bind_front_handler(&ConsoleConnection::on_accept, shared_from_this()));
  }

  void Send(std::string text, std::string log_text) override {
    net::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text), log_text = std::move(log_text)]() mutable {
      if (self->closed_) return;
      self->outgoing_.emplace_back(std::move(text), std::move(log_text));
      if (!self->writing_) self->write_next();
    });
  }

  void Close() override {
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->close_socket(); });
  }

 private:
  // On the strand: drops what waits and ends the TCP connection, which ends
  // any pending read or write.
  void close_socket() {
    if (closed_) return;
    closed_ = true;
    outgoing_.clear();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

  // The connection ended by itself (read or write failure): closed at once,
  // then removed from the hub after the requests still queued (in order, so
  // after it was added).
  void end() {
    close_socket();
    if (auto client = client_.lock()) {
      requests_.Post([ws = &impl_.ws, client] { ws->close(client); });
    }
  }

  // Requests read ahead of the one running, weighed by size (one unit per
  // request and per 4 MiB): at this weight the reading pauses, so a client
  // cannot queue more than about 256 MiB of frames.
  static constexpr int max_waiting_weight = 64;
  static int weight(const std::string& frame) { return 1 + static_cast<int>(frame.size() >> 22); }

  void on_accept(error_code ec) {
    request_ = HttpRequest();
    if (ec) return;  // Beast has answered with its own error response.
    log::Debug("ws.accept(%s)", remote_address_);
    std::shared_ptr<Client> client;
    try {
      client = std::make_shared<Client>(Util::CreateUUID(), remote_address_, shared_from_this());
    } catch (...) {
      log::Debug("ws.reader error: %v", current_error(__FILE__, __LINE__).message());
      beast::get_lowest_layer(ws_).close();
      return;
    }
    client_ = client;
    // The greeting is queued before the connection can be addressed by a
    // push, so it is always the first message. The hub's lock is taken on the
    // connection's request queue, never on a network thread (a push walk holds
    // it while it resolves users in the store).
    ordered_json greeting;
    greeting["version"] = git_revision;
    impl_.ws.SendTo(*client, greeting);
    requests_.Post([ws = &impl_.ws, client] { ws->add_client(client); });
    read_next();
  }

  void read_next() {
    if (closed_) return;
    ws_.async_read(buffer_, beast::bind_front_handler(&ConsoleConnection::on_read, shared_from_this()));
  }

  void on_read(error_code ec, size_t) {
    if (ec) {
      report_read_end(ec);
      end();
      return;
    }
    std::string frame = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (log::debug) log::Debug("ws.reader(%s)", masked_frame_text(frame));
    auto client = client_.lock();
    if (!client) return;
    // The weight of requests read but not yet handled is shared with the
    // workers. While the reading is paused nothing is added, so exactly one
    // worker takes the weight below the limit, and that one resumes it.
    int w = weight(frame);
    int waiting = waiting_.fetch_add(w) + w;
    requests_.Post([self = shared_from_this(), client = std::move(client), frame = std::move(frame), w] {
      self->impl_.ws.handle_frame(client, frame);
      int before = self->waiting_.fetch_sub(w);
      if (before >= max_waiting_weight && before - w < max_waiting_weight) {
        net::post(self->ws_.get_executor(), [self] { self->read_next(); });
      }
    });
    if (waiting < max_waiting_weight) read_next();
  }

  // A normal ending, a close frame without code and a network failure end
  // silently; an abnormal ending (no close frame) or another close code is
  // written to the debug log.
  void report_read_end(error_code ec) {
    if (ec == websocket::error::closed) {
      auto code = ws_.reason().code;
      if (code == websocket::close_code::normal || code == websocket::close_code::going_away ||
          code == websocket::close_code::none || code == 1005) {
        return;
      }
      std::string reason(ws_.reason().reason.c_str());
      log::Debug("ws.reader error: %v", Format("websocket: close %d%s", static_cast<int>(code),
                                                 reason.empty() ? std::string() : " " + reason));
      return;
    }
    if (ec == net::error::eof || ec == beast::error::timeout) {
      log::Debug("ws.reader error: %v", "websocket: close 1006 (abnormal closure): unexpected EOF");
      return;
    }
    if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
      log::Debug("ws.reader error: %v", ec.message());
    }
  }

  void write_next() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(outgoing_.front().first),
                    beast::bind_front_handler(&ConsoleConnection::on_write, shared_from_this()));
  }

  void on_write(error_code ec, size_t) {
    writing_ = false;
    if (ec) {
      if (!closed_) log::Debug("ws.writer error: %v", ec.message());
      end();
      return;
    }
    if (!outgoing_.empty()) {
      if (log::debug) log::Debug("ws.writer(%v)", outgoing_.front().second);
      outgoing_.pop_front();
    }
    if (!outgoing_.empty() && !closed_) write_next();
  }

  WS::Impl& impl_;
  websocket::stream<beast::tcp_stream> ws_;
  std::string remote_address_;
  HttpRequest request_;
  beast::flat_buffer buffer_;
  std::weak_ptr<Client> client_;
  SerialQueue requests_;
  std::deque<std::pair<std::string, std::string>> outgoing_;
  bool writing_ = false;
  bool closed_ = false;
  std::atomic<int> waiting_{0};
};

// One HTTP connection: reads a request, routes it, writes the response, and
// reads the next one while the connection is kept alive.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(WS::Impl& impl, tcp::socket&& socket) : impl_(impl), stream_(std::move(socket)) {}

  void run() {
    error_code ec;
    auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      peer_loopback_ = peer.address().is_loopback();
      peer_host_ = peer.address().to_string();
      peer_host_port_ = peer_host_ + ":" + std::to_string(peer.port());
    }
    net::dispatch(stream_.get_executor(), beast::bind_front_handler(&HttpSession::read_next, shared_from_this()));
  }

 private:
  void read_next() {
    parser_.emplace();
    parser_->header_limit(max_header_bytes);
    parser_->body_limit(max_body_bytes);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
  }

  void on_read(error_code ec, size_t) {
    if (ec == http::error::body_limit) {
      auto response = std::make_shared<HttpResponse>(http::status::payload_too_large, 11);
      response->set(http::field::content_type, "text/plain; charset=utf-8");
      response->body() = "request body too large";
      write(response, false);
      return;
    }
    if (ec) {
      close();
      return;
    }
    route(parser_->release());
  }

  void route(HttpRequest request) {
    std::string_view target = request.target();
    std::string path(target.substr(0, target.find('?')));
    if (path == "/" && is_console_upgrade(request)) {
      auto remote = forwarded_address(request, peer_loopback_, peer_host_);
      std::make_shared<ConsoleConnection>(impl_, std::move(stream_), std::move(remote))->accept(std::move(request));
      return;
    }
    bool keep_alive = request.keep_alive();
    auto shared_request = std::make_shared<HttpRequest>(std::move(request));
    if (path == "/") {
      auto remote = forwarded_address(*shared_request, peer_loopback_, peer_host_port_);
      respond_from_worker(shared_request, keep_alive, [remote](HttpResponse& response, const HttpRequest& req) {
        run_api_handler(response, req, remote);
      });
      return;
    }
    if (auto callback = impl_.take_callback(path)) {
      respond_from_worker(shared_request, keep_alive, std::move(callback));
      return;
    }
    auto response = std::make_shared<HttpResponse>(http::status::ok, shared_request->version());
    not_found(*response);
    write(response, keep_alive);
  }

  template <class F>
  void respond_from_worker(const std::shared_ptr<HttpRequest>& request, bool keep_alive, F handler) {
    impl_.workers.Post([self = shared_from_this(), request, keep_alive, handler = std::move(handler)] {
      auto response = std::make_shared<HttpResponse>(http::status::ok, request->version());
      try {
        handler(*response, *request);
      } catch (...) {
        log::Debug("http handler error: %v", current_error(__FILE__, __LINE__).message());
        *response = HttpResponse(http::status::internal_server_error, request->version());
        response->set(http::field::content_type, "text/plain; charset=utf-8");
        response->body() = "internal server error";
      }
      net::post(self->stream_.get_executor(), [self, response, keep_alive] { self->write(response, keep_alive); });
    });
  }

  void write(const std::shared_ptr<HttpResponse>& response, bool keep_alive) {
    response->keep_alive(keep_alive);
    response->prepare_payload();
    http::async_write(stream_, *response, [self = shared_from_this(), response, keep_alive](error_code ec, size_t) {
      if (ec || !keep_alive) {
        self->close();
        return;
      }
      self->read_next();
    });
  }

  void close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

  WS::Impl& impl_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool peer_loopback_ = false;
  std::string peer_host_;
  std::string peer_host_port_;
};

// "host:port" with an IPv4 host (a name is resolved over IPv4; an empty host
// is every address).
tcp::endpoint parse_listen_address(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) throw NewError("listen tcp4 %s: missing port in address", address);
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  int port = -1;
  try {
    size_t used = 0;
    port = std::stoi(port_text, &used);
    if (used != port_text.size()) port = -1;
  } catch (...) {
  }
  if (port < 0 || port > 65535) throw NewError("listen tcp4 %s: unknown port", address);
  if (host.empty()) return tcp::endpoint(net::ip::address_v4::any(), static_cast<uint16_t>(port));
  error_code ec;
  auto ip = net::ip::make_address_v4(host, ec);
  if (!ec) return tcp::endpoint(ip, static_cast<uint16_t>(port));
  net::io_context io;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(tcp::v4(), host, port_text, ec);
  if (ec || results.empty()) throw NewError("listen tcp4 %s: %v", address, ec.message());
  return results.begin()->endpoint();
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
  return lower(first_value(request, "Connection")).find("upgrade") != std::string::npos &&
         lower(first_value(request, "Upgrade")).find("websocket") != std::string::npos;
}

void SetApiHandler(ApiHandler handler) {
  std::unique_lock lock(api_mutex);
  api_handler() = std::move(handler);
}

void run_api_handler(HttpResponse& response, const HttpRequest& request, const std::string& remote_address) {
  ApiHandler handler;
  {
    std::unique_lock lock(api_mutex);
    handler = api_handler();
  }
  if (!handler) {
    invalid_request(response);
    return;
  }
  handler(response, request, remote_address);
}

WS::Impl::Impl(WS& owner) : ws(owner) {
  unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<net::io_context>(1));
}

uint16_t WS::Impl::open(const std::string& address) {
  auto endpoint = parse_listen_address(address);
  auto acceptor = std::make_shared<tcp::acceptor>(*loops[0]);
  error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw NewError("listen tcp4 %s: %v", address, ec.message());
  uint16_t port = acceptor->local_endpoint().port();
  std::unique_lock lock(mutex_);
  acceptors_.push_back(acceptor);
  net::post(*loops[0], [this, acceptor] { accept_next(acceptor); });
  if (!running_) {
    running_ = true;
    for (auto& loop : loops) {
      loop->restart();
      work_.push_back(net::make_work_guard(*loop));
      threads_.emplace_back([loop = loop.get()] { loop->run(); });
    }
  }
  return port;
}

void WS::Impl::accept_next(const std::shared_ptr<tcp::acceptor>& acceptor) {
  // Only the first loop's thread runs this, so next_loop_ needs no lock.
  auto& loop = *loops[next_loop_++ % loops.size()];
  acceptor->async_accept(net::make_strand(loop), [this, acceptor](error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors or similar: try again shortly instead of spinning.
      auto timer = std::make_shared<net::steady_timer>(*loops[0], std::chrono::milliseconds(100));
      timer->async_wait([this, acceptor, timer](error_code) { accept_next(acceptor); });
      return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<HttpSession>(*this, std::move(socket))->run();
    accept_next(acceptor);
  });
}

void WS::Impl::wait_stopped() {
  std::unique_lock lock(mutex_);
  stopped_cv_.wait(lock, [this] { return !running_; });
}

void WS::Impl::stop() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mutex_);
    if (!running_) return;
    for (auto& acceptor : acceptors_) {
      net::post(*loops[0], [acceptor] {
        error_code ignored;
        acceptor->close(ignored);
      });
    }
    acceptors_.clear();
    work_.clear();
    for (auto& loop : loops) loop->stop();
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
  workers.Stop();
  std::unique_lock lock(mutex_);
  running_ = false;
  stopped_cv_.notify_all();
}

}  // namespace vo
