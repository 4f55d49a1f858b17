// One console connection (`Client`) and the seam through which the hub learns
// who is logged in on it.
//
// A Client is made by the hub when a WebSocket upgrade succeeds and lives until
// the connection is closed and the last request holding it has finished. Its
// network side is a `ClientLink`: the hub's own link writes frames on the
// connection's strand; unit tests substitute a recording one.
//
// Thread-safe: `id` and `remote_address` never change; `session_id` is guarded
// by `mutex` (shared while the user is resolved, exclusive while a session is
// bound or unbound). Lock order: Hub's lock, then a Client's `mutex`, then the
// store's lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "core/error.h"

namespace vo {

class Client;

// The network side of a connection. Both operations return at once and never
// raise; a text sent after Close is dropped.
class ClientLink {
 public:
  virtual ~ClientLink() = default;
  // Queues one text frame. `log_text` is what the debug line "ws.writer(%v)"
  // shows once the frame is written (the text with its secrets masked).
  virtual void Send(std::string text, std::string log_text) = 0;
  // Ends the connection; a second call does nothing.
  virtual void Close() = 0;
  // Called from a request being handled: the connection's requests wait while
  // the connection's own timer runs `delay` (no thread waits), then `then`
  // runs on a worker, and only then the requests read after this one. When
  // the connection closes first, `then` is dropped. A link without a network
  // side (the tests' recording links) runs `then` at once.
  virtual void Defer(std::chrono::milliseconds delay, std::function<void()> then) {
    (void)delay;
    then();
  }
};

// What the push walks and the actions need to know of a connection's user:
// the stored user's identifier (empty for no user or a session without one) and
// the role (0: nobody logged in, 1: System Owner).
struct ClientUser {
  std::string id;
  int role = 0;
};

// The session binding of connections, provided by the sessions layer at
// start-up. Until one is installed nobody is logged in: every connection is
// unauthenticated with role 0, and Logout only clears the binding.
//
// Each operation takes the Client's `mutex` itself (shared for UserOf and
// Authenticated, exclusive for Logout) and may raise the store's failures.
class ClientSessions {
 public:
  virtual ~ClientSessions() = default;
  virtual ClientUser UserOf(const Client& client) = 0;
  virtual bool Authenticated(const Client& client) = 0;
  virtual void Logout(Client& client) = 0;
};

// The process-wide binding; never null (the default binds nobody). Set once at
// start-up, before the listeners start.
extern ClientSessions* client_sessions;

class Client {
 public:
  Client(std::string id, std::string remote_address, std::shared_ptr<ClientLink> link);

  const std::string& id() const { return id_; }
  // The first "X-Forwarded-For" value when the peer is the local front web
  // server, otherwise the peer's address without port.
  const std::string& remote_address() const { return remote_address_; }

  // Through `client_sessions`.
  ClientUser User() const;
  bool Authenticated() const;
  void Logout();

  // The session binding. Read only under `mutex` shared, written only under it
  // exclusively (the login actions and Logout).
  mutable std::shared_mutex mutex;
  std::string session_id;
  // Whether a session is bound (the session may have expired since); takes
  // `mutex` shared.
  bool SessionBound() const;

  // Hands a frame to the connection (used by `SendTo`, server/send.h).
  void send_text(std::string text, std::string log_text) const;
  // Ends the network side; idempotent (used by Hub's close).
  void close_link() const;
  // ClientLink::Defer of the network side.
  void defer(std::chrono::milliseconds delay, std::function<void()> then) const;

 private:
  const std::string id_;
  const std::string remote_address_;
  const std::shared_ptr<ClientLink> link_;
};

}  // namespace vo
