// One console WebSocket connection: completes the upgrade, reads frames and
// hands each to the connection's request queue (one request at a time, in the
// order read, on the workers), and writes its outgoing queue one frame at a
// time. All of its socket state is touched only on its strand.
//
// Reading pauses while the frames read but not yet handled weigh too much (one
// unit per frame and per 4 MiB, at most 64 units), so a client cannot queue
// more than about 256 MiB of frames.
//
// Until a session is bound to the connection its frames are held to the
// listener's `unbound_frame_bytes` (a larger one closes the connection with the
// close code of a too-large message) and each frame is handled before the next
// is read, so the frame after a login is read under the limit the login left.
// With a session bound the limit is the listener's `frame_bytes`; once a
// logout is handled, the next frame header read is held to the small limit
// again. A frame is read straight into the text handed to the request queue: no
// second copy.
//
// What is queued to be written but not yet written is bounded: while it is
// over the listener's `unwritten_bytes`, the connection's requests wait (after
// the one being handled) and no frame is read; once it is under again both go
// on. A connection over that bound whose stream has written nothing for
// `unwritten_stall_time` is closed, and so is one to which a message comes
// while more than `unwritten_hard_bytes` wait ahead of it (pushes go on while
// the requests wait). A reader that keeps reading, however slowly, is never
// closed for that alone: the bytes are counted as the stream writes them, not
// frame by frame.
//
// A connection without a session is closed once the listener's `login_time`
// has passed since its upgrade (or its logout); a request being handled then
// is answered first. While it has no session it holds its place in the
// listener's count of such connections (`PeerPlace`); a login gives the place
// back before its reply is written.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "server/hub_stream.h"
#include "server/network_handler.h"

namespace vo {

class ConsoleSession : public ClientLink, public std::enable_shared_from_this<ConsoleSession> {
 public:
  ConsoleSession(NetworkHandler& handler, HubStream&& stream, std::string remote_address, const ListenerLimits& limits,
                 PeerPlace place);

  // Completes the upgrade for the request read by the HTTP session.
  void accept(HttpRequest request);

  void Send(std::string text, std::string log_text) override;
  void Close() override;
  void Defer(std::chrono::milliseconds delay, std::function<void()> then) override;

 private:
  static constexpr int max_waiting_weight = 64;
  static int weight(const std::string& frame) { return 1 + static_cast<int>(frame.size() >> 22); }

  // On a worker, after a frame was handled: the limit of the frames to come,
  // and the reading resumed when the frame's handling was waited for.
  void handled(const std::shared_ptr<Client>& client, int w, bool waited);
  // On the strand: a session bound or unbound by the frame just handled.
  void bound(bool now_bound);
  // On the strand: the requests held by `handled` while too much was
  // unwritten, resumed at once when that is no longer so.
  void hold_requests(std::function<void()> resume);
  // On the strand: the unwritten bytes are under the bound again.
  void writes_drained();
  void watch_stall();
  void on_stall_timer(boost::system::error_code ec);
  void start_login_timer();
  void end_without_login();
  void take_inbox();
  void close_socket();
  void end();
  void on_accept(boost::system::error_code ec);
  void read_next();
  void on_read(boost::system::error_code ec, size_t);
  void report_read_end(boost::system::error_code ec);
  void write_next();
  void on_write(boost::system::error_code ec, size_t);

  NetworkHandler& handler_;
  const ListenerLimits limits_;
  PeerPlace place_;
  boost::beast::websocket::stream<HubStream> ws_;
  boost::asio::steady_timer login_timer_;
  // Armed while more than `unwritten_bytes` are unwritten.
  boost::asio::steady_timer stall_timer_;
  bool stall_watched_ = false;
  // The stream's written count when the stall timer was armed.
  uint64_t stall_written_ = 0;
  // The bytes handed to `Send` and not yet written (or dropped).
  std::atomic<size_t> unwritten_{0};
  std::atomic<bool> overflowed_{false};
  // The resumption of the requests held for the unwritten bytes; empty when
  // they are not held.
  std::function<void()> held_requests_;
  // A read that `read_next` put off for the unwritten bytes.
  bool read_paused_ = false;
  // The timer of a request put off (`Defer`); one at a time.
  std::shared_ptr<boost::asio::steady_timer> deferred_;
  bool bound_ = false;
  bool login_expired_ = false;
  int login_round_ = 0;  // which arming of the login timer is current
  std::string remote_address_;
  HttpRequest request_;
  // The frame being read, and the buffer around it (made again for each read).
  std::string incoming_;
  std::optional<boost::asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>>
      incoming_buffer_;
  size_t frame_limit_;
  bool reading_ = false;
  std::weak_ptr<Client> client_;
  SerialQueue requests_;
  std::deque<std::pair<std::string, std::string>> outgoing_;
  // Messages sent from other threads, moved to `outgoing_` on the strand by
  // one posted hand-off per batch.
  std::mutex inbox_mutex_;
  std::vector<std::pair<std::string, std::string>> inbox_;
  bool inbox_posted_ = false;
  bool writing_ = false;
  bool closed_ = false;
  std::atomic<int> waiting_{0};
};

}  // namespace vo
