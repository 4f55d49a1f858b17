// OidcProvider: HTTP requests to the OpenID Connect provider (its discovery
// document, key set, token, userinfo and end-session endpoints). What is sent
// and how a reply is read are the caller's; this interface only carries one
// request and hands back the reply's body.
//
// Every request goes to the URL exactly as given (http or https only; no
// redirect is followed), HTTPS server certificates are verified against the
// host's trusted certificate authorities, and the whole request, connection
// included, ends with an error when it has not finished within `limit`. The
// reply's status is not examined: the body is the result whatever it is.
//
// Thread-safe: yes. Every request has its own connection and nothing is kept
// between calls, so requests run in parallel and a hanging provider delays
// only the request waiting on it. Raises or returns: both operations return
// their error and never raise (the login reads it into its own returned
// failure), and change nothing on the host. No error text holds the request's
// body (it carries the client secret and the code).
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "core/error.h"

namespace vo {

class OidcProvider {
 public:
  virtual ~OidcProvider() = default;
  // GET `url`; the reply's body. Errors: a URL that is not http or https, a
  // transport or TLS failure, no complete reply within `limit`, a body larger
  // than kOidcReplyLimit bytes.
  virtual std::pair<std::string, Error> Get(const std::string& url, std::chrono::milliseconds limit) = 0;
  // POST `body` with the header "Content-Type: `content_type`"; the reply's
  // body. Errors as Get.
  virtual std::pair<std::string, Error> Post(const std::string& url, const std::string& content_type,
                                             const std::string& body, std::chrono::milliseconds limit) = 0;
};

// The largest reply body taken from the provider (1 MiB).
inline constexpr size_t kOidcReplyLimit = 1 << 20;

// Forwards every operation to another adapter: a test derives from it and
// overrides what it wants to observe or fail, keeping the rest real.
class OidcProviderWrapper : public OidcProvider {
 public:
  explicit OidcProviderWrapper(OidcProvider* target) : target_(target) {}
  OidcProvider* target() const { return target_; }

  std::pair<std::string, Error> Get(const std::string& url, std::chrono::milliseconds limit) override {
    return target_->Get(url, limit);
  }
  std::pair<std::string, Error> Post(const std::string& url, const std::string& content_type, const std::string& body,
                                     std::chrono::milliseconds limit) override {
    return target_->Post(url, content_type, body, limit);
  }

 private:
  OidcProvider* target_;
};

// The process-wide provider client; set at start-up (tests swap in fakes).
extern OidcProvider* oidc_provider;

}  // namespace vo
