// One console WebSocket connection: completes the upgrade, reads frames and
// hands each to the connection's request queue (one request at a time, in the
// order read, on the workers), and writes its outgoing queue one frame at a
// time. All of its socket state is touched only on its strand.
//
// Reading pauses while the frames read but not yet handled weigh too much (one
// unit per frame and per 4 MiB, at most 64 units), so a client cannot queue
// more than about 256 MiB of frames.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "server/network.h"

namespace vo {

class ConsoleSession : public ClientLink, public std::enable_shared_from_this<ConsoleSession> {
 public:
  ConsoleSession(NetworkHandler& handler, boost::beast::tcp_stream&& stream, std::string remote_address);

  // Completes the upgrade for the request read by the HTTP session.
  void accept(HttpRequest request);

  void Send(std::string text, std::string log_text) override;
  void Close() override;

 private:
  static constexpr int max_waiting_weight = 64;
  static int weight(const std::string& frame) { return 1 + static_cast<int>(frame.size() >> 22); }

  void close_socket();
  void end();
  void on_accept(boost::system::error_code ec);
  void read_next();
  void on_read(boost::system::error_code ec, size_t);
  void report_read_end(boost::system::error_code ec);
  void write_next();
  void on_write(boost::system::error_code ec, size_t);

  NetworkHandler& handler_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  std::string remote_address_;
  HttpRequest request_;
  boost::beast::flat_buffer buffer_;
  std::weak_ptr<Client> client_;
  SerialQueue requests_;
  std::deque<std::pair<std::string, std::string>> outgoing_;
  bool writing_ = false;
  bool closed_ = false;
  std::atomic<int> waiting_{0};
};

}  // namespace vo
