// The TCP stream of every hub connection: Beast's stream with its time-outs,
// counting the bytes it has written, so that a large frame going out to a
// slow reader shows its progress piece by piece (the unwritten bytes' stall
// test of a console connection).
#pragma once

// Asio's fenced blocks use std::atomic_thread_fence, which GCC's thread
// sanitizer cannot see and warns about.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <cstdint>
#include <limits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/rate_policy.hpp>

namespace vo {

// A rate policy that limits nothing and counts what is written; read and
// changed only on the connection's strand.
class WriteProgress {
 public:
  uint64_t written() const { return written_; }

 private:
  friend class boost::beast::rate_policy_access;
  static constexpr size_t all = std::numeric_limits<size_t>::max();
  size_t available_read_bytes() const noexcept { return all; }
  size_t available_write_bytes() const noexcept { return all; }
  void transfer_read_bytes(size_t) const noexcept {}
  void transfer_write_bytes(size_t n) noexcept { written_ += n; }
  void on_timer() const noexcept {}

  uint64_t written_ = 0;
};

using HubStream = boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::any_io_executor, WriteProgress>;

}  // namespace vo
