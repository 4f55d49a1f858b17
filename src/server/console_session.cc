#include "server/console_session.h"

#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/error.h"
#include "core/log.h"

namespace vo {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

ConsoleSession::ConsoleSession(NetworkHandler& handler, HubStream&& stream, std::string remote_address,
                               const ListenerLimits& limits, PeerPlace place)
    : handler_(handler),
      limits_(limits),
      place_(std::move(place)),
      ws_(std::move(stream)),
      login_timer_(ws_.get_executor()),
      stall_timer_(ws_.get_executor()),
      remote_address_(std::move(remote_address)),
      frame_limit_(limits.unbound_frame_bytes),
      requests_(handler.workers()) {}

void ConsoleSession::accept(HttpRequest request) {
  ws_.set_option(websocket::stream_base::timeout{limits_.request_time, websocket::stream_base::none(), false});
  ws_.read_message_max(frame_limit_);
  ws_.auto_fragment(false);
  request_ = std::move(request);
  ws_.async_accept(request_, beast::bind_front_handler(&ConsoleSession::on_accept, shared_from_this()));
}

// Messages sent while a hand-off to the strand is pending join it: one post
// (one wake-up of the network thread) carries the whole batch.
void ConsoleSession::Send(std::string text, std::string log_text) {
  size_t ahead = unwritten_.fetch_add(text.size());
  if (ahead > limits_.unwritten_hard_bytes) {
    unwritten_.fetch_sub(text.size());
    if (!overflowed_.exchange(true)) {
      net::post(ws_.get_executor(), [self = shared_from_this(), ahead] {
        if (self->closed_) return;
        log::Debug("ws.writer error: %v", Format("%d bytes unwritten; closing", ahead));
        self->end();
      });
    }
    return;
  }
  {
    std::unique_lock lock(inbox_mutex_);
    inbox_.emplace_back(std::move(text), std::move(log_text));
    if (inbox_posted_) return;
    inbox_posted_ = true;
  }
  net::post(ws_.get_executor(), [self = shared_from_this()] { self->take_inbox(); });
}

void ConsoleSession::take_inbox() {
  std::vector<std::pair<std::string, std::string>> batch;
  {
    std::unique_lock lock(inbox_mutex_);
    batch.swap(inbox_);
    inbox_posted_ = false;
  }
  if (closed_) {
    for (auto& message : batch) unwritten_.fetch_sub(message.first.size());
    return;
  }
  // A login's reply goes out after the connection's place is given back, so
  // that a client that has read it no longer counts against its address. The
  // request's own hand-off (`handled`) comes after its reply and finds the
  // session bound already.
  if (!bound_) {
    auto client = client_.lock();
    if (client && client->SessionBound()) bound(true);
  }
  for (auto& message : batch) outgoing_.push_back(std::move(message));
  if (unwritten_.load() > limits_.unwritten_bytes) watch_stall();
  if (!writing_ && !outgoing_.empty()) write_next();
}

void ConsoleSession::hold_requests(std::function<void()> resume) {
  if (closed_ || unwritten_.load() <= limits_.unwritten_bytes) {
    resume();
    return;
  }
  held_requests_ = std::move(resume);
}

void ConsoleSession::writes_drained() {
  if (held_requests_) {
    auto resume = std::move(held_requests_);
    held_requests_ = nullptr;
    resume();
  }
  if (read_paused_) {
    read_paused_ = false;
    read_next();
  }
}

// Progress is what the stream has written since the timer was armed (or since
// it last looked); a frame of many megabytes to a slow reader moves it by the
// pieces it writes.
void ConsoleSession::watch_stall() {
  if (stall_watched_ || closed_) return;
  stall_watched_ = true;
  stall_written_ = ws_.next_layer().rate_policy().written();
  stall_timer_.expires_after(limits_.unwritten_stall_time);
  stall_timer_.async_wait(beast::bind_front_handler(&ConsoleSession::on_stall_timer, shared_from_this()));
}

void ConsoleSession::on_stall_timer(error_code ec) {
  stall_watched_ = false;
  if (ec || closed_ || unwritten_.load() <= limits_.unwritten_bytes) return;
  uint64_t written = ws_.next_layer().rate_policy().written();
  if (written != stall_written_) {
    watch_stall();
    return;
  }
  log::Debug(
      "ws.writer error: %v",
      Format("nothing written for %ds with %d bytes unwritten; closing",
             static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(limits_.unwritten_stall_time).count()),
             unwritten_.load()));
  end();
}

void ConsoleSession::Close() {
  net::post(ws_.get_executor(), [self = shared_from_this()] { self->close_socket(); });
}

// The requests wait on the queue's hold; the timer runs on the strand.
void ConsoleSession::Defer(std::chrono::milliseconds delay, std::function<void()> then) {
  auto resume = requests_.Hold();
  net::post(ws_.get_executor(), [self = shared_from_this(), delay, then = std::move(then), resume]() mutable {
    if (self->closed_) {
      resume();
      return;
    }
    auto timer = std::make_shared<net::steady_timer>(self->ws_.get_executor(), delay);
    self->deferred_ = timer;
    timer->async_wait([self, timer, then = std::move(then), resume](error_code ec) mutable {
      if (self->deferred_ == timer) self->deferred_.reset();
      if (ec || self->closed_) {
        resume();
        return;
      }
      self->handler_.workers().Post([then = std::move(then), resume] {
        try {
          then();
        } catch (...) {
        }
        resume();
      });
    });
  });
}

// On the strand: drops what waits and ends the TCP connection, which ends any
// pending read or write.
void ConsoleSession::close_socket() {
  if (closed_) return;
  closed_ = true;
  for (auto& message : outgoing_) unwritten_.fetch_sub(message.first.size());
  outgoing_.clear();
  login_timer_.cancel();
  stall_timer_.cancel();
  place_.leave();
  // The requests still queued run (their replies are dropped), and the
  // connection's close in the hub comes after them.
  if (held_requests_) {
    auto resume = std::move(held_requests_);
    held_requests_ = nullptr;
    resume();
  }
  if (deferred_) deferred_->cancel();
  error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).close();
}

// The connection ended by itself (read or write failure): closed at once, then
// closed in the hub after the requests still queued (in order, so after it was
// added).
void ConsoleSession::end() {
  close_socket();
  if (auto client = client_.lock()) {
    requests_.Post([handler = &handler_, client] { handler->console_closed(client); });
  }
}

void ConsoleSession::on_accept(error_code ec) {
  request_ = HttpRequest();
  if (ec) return;  // Beast has answered with its own error response.
  log::Debug("ws.accept(%s)", remote_address_);
  std::shared_ptr<Client> client;
  try {
    client = handler_.console_opened(remote_address_, shared_from_this());
  } catch (...) {
    log::Debug("ws.reader error: %v", current_error(__FILE__, __LINE__).message());
    beast::get_lowest_layer(ws_).close();
    return;
  }
  client_ = client;
  requests_.Post([handler = &handler_, client] { handler->console_ready(client); });
  start_login_timer();
  read_next();
}

void ConsoleSession::start_login_timer() {
  login_expired_ = false;
  int round = ++login_round_;
  login_timer_.expires_after(limits_.login_time);
  login_timer_.async_wait([self = shared_from_this(), round](error_code ec) {
    if (ec || round != self->login_round_ || self->bound_ || self->closed_) return;
    self->login_expired_ = true;
    // A frame being handled is answered first; its end closes the connection.
    if (self->reading_ || self->read_paused_) self->end_without_login();
  });
}

void ConsoleSession::end_without_login() {
  log::Debug("ws.reader error: %v",
             Format("websocket: no login within %ds",
                    static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(limits_.login_time).count())));
  // A read under way fails with the close and ends the connection in the hub.
  if (reading_) {
    close_socket();
  } else {
    end();
  }
}

void ConsoleSession::bound(bool now_bound) {
  if (now_bound == bound_) return;
  bound_ = now_bound;
  // A read under way takes the new limit for the next frame header it reads.
  frame_limit_ = now_bound ? limits_.frame_bytes : limits_.unbound_frame_bytes;
  ws_.read_message_max(frame_limit_);
  if (now_bound) {
    place_.release();
    ++login_round_;
    login_timer_.cancel();
  } else {
    place_.retake();
    start_login_timer();
  }
}

void ConsoleSession::read_next() {
  if (closed_ || reading_) return;
  if (unwritten_.load() > limits_.unwritten_bytes) {
    read_paused_ = true;
    return;
  }
  reading_ = true;
  ws_.read_message_max(frame_limit_);
  incoming_buffer_.emplace(incoming_);
  ws_.async_read(*incoming_buffer_, beast::bind_front_handler(&ConsoleSession::on_read, shared_from_this()));
}

void ConsoleSession::on_read(error_code ec, size_t) {
  reading_ = false;
  incoming_buffer_.reset();
  if (ec) {
    report_read_end(ec);
    end();
    return;
  }
  std::string frame = std::move(incoming_);
  incoming_.clear();
  log::Debug("ws.reader(%s)", [&] { return handler_.frame_log_text(frame); });
  auto client = client_.lock();
  if (!client) return;
  // The weight of requests read but not yet handled is shared with the
  // workers. While the reading is paused nothing is added, so exactly one
  // worker takes the weight below the limit, and that one resumes it. Without
  // a session every frame is handled before the next is read.
  bool wait = !bound_;
  int w = weight(frame);
  int waiting = waiting_.fetch_add(w) + w;
  // Two steps, so that a request put off (`Defer`) comes before its `handled`.
  requests_.Post([self = shared_from_this(), client, frame = std::move(frame)]() mutable {
    self->handler_.console_frame(client, std::move(frame));
  });
  requests_.Post([self = shared_from_this(), client = std::move(client), w, wait] { self->handled(client, w, wait); });
  if (!wait && waiting < max_waiting_weight) read_next();
}

void ConsoleSession::handled(const std::shared_ptr<Client>& client, int w, bool waited) {
  // Too much unwritten: the next request waits until the writes have caught up.
  if (unwritten_.load() > limits_.unwritten_bytes) {
    net::post(ws_.get_executor(), [self = shared_from_this(), resume = requests_.Hold()]() mutable {
      self->hold_requests(std::move(resume));
    });
  }
  bool now_bound = client->SessionBound();
  int before = waiting_.fetch_sub(w);
  bool resume = waited || (before >= max_waiting_weight && before - w < max_waiting_weight);
  // The strand hears only of a login, a logout or a resumption.
  if (!resume && now_bound) return;
  net::post(ws_.get_executor(), [self = shared_from_this(), now_bound, resume] {
    if (self->closed_) return;
    self->bound(now_bound);
    if (!now_bound && self->login_expired_) {
      self->end_without_login();
      return;
    }
    if (resume) self->read_next();
  });
}

// A normal ending, a close frame without code and a network failure end
// silently; an abnormal ending (no close frame) or another close code is
// written to the debug log.
void ConsoleSession::report_read_end(error_code ec) {
  if (ec == websocket::error::closed) {
    auto code = ws_.reason().code;
    if (code == websocket::close_code::normal || code == websocket::close_code::going_away ||
        code == websocket::close_code::none || code == 1005) {
      return;
    }
    std::string reason(ws_.reason().reason.c_str());
    log::Debug("ws.reader error: %v",
               Format("websocket: close %d%s", static_cast<int>(code), reason.empty() ? std::string() : " " + reason));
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

void ConsoleSession::write_next() {
  writing_ = true;
  ws_.text(true);
  ws_.async_write(net::buffer(outgoing_.front().first),
                  beast::bind_front_handler(&ConsoleSession::on_write, shared_from_this()));
}

void ConsoleSession::on_write(error_code ec, size_t) {
  writing_ = false;
  if (ec) {
    if (!closed_) log::Debug("ws.writer error: %v", ec.message());
    end();
    return;
  }
  if (!outgoing_.empty()) {
    if (log::debug) log::Debug("ws.writer(%v)", outgoing_.front().second);
    unwritten_.fetch_sub(outgoing_.front().first.size());
    outgoing_.pop_front();
  }
  if (closed_) return;
  if (unwritten_.load() <= limits_.unwritten_bytes) writes_drained();
  if (!outgoing_.empty() && !closed_ && !writing_) write_next();
}

}  // namespace vo
