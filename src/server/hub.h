// The server hub: the one HTTP and WebSocket server of the process.
//
// Both listeners serve the same routing: console WebSocket connections at "/",
// integration API requests at "/" without an upgrade, one-shot downloads at
// the paths `RegisterCallback` hands out, and 404 "404 page not found" for any
// other path.
//
// Threads: a few network threads run every read and write asynchronously, each
// connection on its own strand with a FIFO outgoing queue. Nothing that blocks
// runs on them: each console connection's requests run one at a time, in the
// order received, on a worker pool, and so do integration API requests and
// download callbacks. `SendTo` (server/send.h) and the push walks never wait for a network
// write. The first message of every console connection is its greeting
// {"version": git_revision}.
//
// Locks: `Hub`'s own lock guards the connections and the callbacks and is held
// for each whole push walk, during which each connection's user is resolved
// (its own lock, then the store's lock). So no push may be sent while the
// store's lock is held, and no action may send a push while holding a
// connection's lock.
//
// Limits (server/limits.h): on the local listener a WebSocket frame or an HTTP
// body of at most 64 MiB, on the tenants' listener a body of at most 1 MiB and
// a frame of at most 64 KiB; HTTP headers of at most 64 KiB. A larger frame or
// header closes the connection; a larger body gets status 413 from its header
// (or, chunked, once it grows past the limit). On both a request's header and
// body must arrive within 30 s, and a console connection without a session is
// closed 30 s after its upgrade; a logged-in connection has no idle limit, and
// nothing limits the time of a write. The tenants' listener refuses a
// connection from an address that holds 32 without a session already.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/http_message.h"
#include "server/client.h"
#include "server/limits.h"
#include "server/request.h"

namespace vo {

// A one-shot download: fills the response (status 200 unless it sets another)
// for the request. Runs on a worker thread; may block; what it raises becomes
// status 500.
using DownloadCallback = std::function<void(HttpResponse& response, const HttpRequest& request)>;
// The same for a body too large to hold: StreamedDownload (core/http_message.h).

// The integration API endpoint. `remote_address` is the client address: the
// first "X-Forwarded-For" value when the peer is a loopback address and the
// value is not empty, otherwise the peer's "host:port". Runs on a worker thread;
// writes exactly one reply into the response, or puts its reply off (a login
// from an address that failed too often) and returns the `LaterResponse` that
// writes it.
using ApiHandler =
    std::function<LaterResponse(HttpResponse& response, const HttpRequest& request, const std::string& remote_address)>;

// Installs the integration API endpoint; while none is installed every API
// request gets status 200 {"status":"error","error":"Invalid request"}. Call
// at start-up, before the listeners start.
void SetApiHandler(ApiHandler handler);

class Hub {
 public:
  Hub();
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Listens on TCP over IPv4 at "host:port" with the limits of its kind and
  // serves until the process ends. Raises when the address cannot be listened
  // on.
  void Listen(const std::string& address, ListenerKind kind);
  // The same without waiting: returns the bound port (port 0 draws one).
  uint16_t Open(const std::string& address, ListenerKind kind = ListenerKind::kLocal);
  uint16_t Open(const std::string& address, const ListenerLimits& limits);
  // Stops every listener and connection and joins the threads (tests and
  // orderly exit); Listen then returns.
  void Stop();

  // Stores a one-shot download under "/" + RandomString() + suffix (drawn
  // again while taken) and returns the path. The first request for the path
  // takes the callback out; later ones get 404.
  std::string RegisterCallback(const std::string& suffix, DownloadCallback function);
  std::string RegisterStreamedCallback(const std::string& suffix, StreamedDownload function);

  // The pushes. Each walk holds the hub's lock from start to end and resolves
  // every connection's user; a connection is addressed when its user's role is
  // 1 (System Owner) or, for the last two, when `user_id` is not empty and is
  // the user's identifier. A walk that fails stops there and writes a debug
  // line; the caller is not told.
  // Message {"data", "event"}.
  void NotifySystemOwners(const std::string& event, const ordered_json& data);
  void NotifyUserAndSystemOwners(const std::string& event, const std::string& user_id, const ordered_json& data);
  // Message {"status": "completed", "task_id"}.
  void NotifyCompleted(const std::string& user_id, int64_t task_id);

  // Closes a console connection: removes it from the connections and ends its
  // network side. A second call does nothing. The bound session stays.
  void close(const std::shared_ptr<Client>& client);

  // Puts a connection into the connections (the hub itself after an upgrade;
  // unit tests with a recording link).
  void add_client(const std::shared_ptr<Client>& client);
  size_t client_count() const;

  // Handles one decoded console frame on the calling thread: decodes it,
  // dispatches it to the console action table and sends the error replies. A
  // frame that is not a JSON object or null gets no reply; one of any depth is
  // decoded without recursion, and the actions read it through
  // Request::parse_message, which refuses a depth they could not copy.
  void handle_frame(const std::shared_ptr<Client>& client, std::string frame);

  struct Impl;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<Client>> clients_;
  std::map<std::string, StreamedDownload> callbacks_;
  std::unique_ptr<Impl> impl_;

  friend struct Impl;
  StreamedDownload take_callback(const std::string& path);
};

// The process-wide hub; lives as long as the process.
Hub& hub();

}  // namespace vo
