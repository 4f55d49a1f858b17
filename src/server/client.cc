/*
 * Routes a Client's user questions through the process-wide client_sessions binding, which starts
 * as a binding where nobody is logged in, and forwards frames, closing and deferral to the link
 * when there is one.
 */
#include "server/client.h"

#include <mutex>
#include <utility>

namespace vo {
namespace {

// Until the sessions layer installs its binding, nobody is logged in.
class NobodyLoggedIn : public ClientSessions {
 public:
  ClientUser UserOf(const Client&) override { return {}; }
  bool Authenticated(const Client&) override { return false; }
  // Takes the client's mutex exclusively, as ClientSessions requires of Logout.
  void Logout(Client& client) override {
    std::unique_lock lock(client.mutex);
    client.session_id.clear();
  }
};

NobodyLoggedIn nobody_logged_in;

}  // namespace

// Points at a static object, so the binding is never null even before start-up installs one.
ClientSessions* client_sessions = &nobody_logged_in;

Client::Client(std::string id, std::string remote_address, std::shared_ptr<ClientLink> link)
    : id_(std::move(id)), remote_address_(std::move(remote_address)), link_(std::move(link)) {}

ClientUser Client::User() const { return client_sessions->UserOf(*this); }

bool Client::Authenticated() const { return client_sessions->Authenticated(*this); }

void Client::Logout() { client_sessions->Logout(*this); }

bool Client::SessionBound() const {
  std::shared_lock lock(mutex);
  return !session_id.empty();
}

void Client::send_text(std::string text, std::string log_text) const {
  // Without a link the frame is dropped.
  if (link_) link_->Send(std::move(text), std::move(log_text));
}

void Client::close_link() const {
  if (link_) link_->Close();
}

void Client::defer(std::chrono::milliseconds delay, std::function<void()> then) const {
  if (link_) {
    link_->Defer(delay, std::move(then));
  } else {
    // Without a link, `then` runs synchronously on the caller's thread.
    then();
  }
}

}  // namespace vo
