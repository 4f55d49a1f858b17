// What the network side of the hub needs from the hub: the peer of
// an HTTP connection, and the handler it hands requests and frames to. The
// sessions and listeners see only this, not the event loops that run them.
#pragma once

// Asio's fenced blocks use std::atomic_thread_fence, which GCC's thread
// sanitizer cannot see and warns about; the strands' own locking is what the
// sanitizer checks.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/http_message.h"
#include "server/client.h"
#include "server/limits.h"
#include "server/worker_pool.h"

namespace vo {

// The TCP peer of an HTTP connection.
struct Peer {
  bool loopback = false;
  std::string host;       // without port
  std::string host_port;  // "host:port"
};

// What the work of an HTTP request gives besides the response it filled: a
// body sent in pieces instead of the response's own, or an answer put off
// (`LaterResponse`, which then fills the response afresh).
struct HttpOutcome {
  BodyChunks chunks;
  LaterResponse later;
};

// The work of one HTTP request: fills the response (status 200 unless it sets
// another) on a worker and may block.
using HttpWork = std::function<HttpOutcome(HttpResponse& response, const HttpRequest& request)>;

// What the network side hands its requests to.
class NetworkHandler {
 public:
  virtual ~NetworkHandler() = default;

  // Where whatever may block runs.
  virtual WorkerPool& workers() = 0;

  // An HTTP request that is not a console upgrade, on a network thread: the
  // work that answers it, or nothing for 404 "404 page not found". Must not
  // block.
  virtual HttpWork route(const std::string& path, const HttpRequest& request, const Peer& peer) = 0;

  // A console connection whose upgrade succeeded, on a network thread: makes
  // its `Client` and queues the greeting. Must not block; may raise (the
  // connection is then closed).
  virtual std::shared_ptr<Client> console_opened(const std::string& remote_address,
                                                 std::shared_ptr<ClientLink> link) = 0;
  // On the connection's request queue (a worker), in this order: once
  // `console_ready`, then each frame, then once `console_closed`.
  virtual void console_ready(const std::shared_ptr<Client>& client) = 0;
  virtual void console_frame(const std::shared_ptr<Client>& client, std::string frame) = 0;
  virtual void console_closed(const std::shared_ptr<Client>& client) = 0;

  // The text of a frame for the debug lines, its secrets masked.
  virtual std::string frame_log_text(const std::string& frame) = 0;
};

}  // namespace vo
