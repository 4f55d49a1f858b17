// One integration API request, the API action table, the endpoint and the
// reply forms.
//
// Every HTTP request to "/" without a WebSocket upgrade reaches the endpoint
// (`HandleApiRequest`, installed into the hub by `InstallApi`). The body is
// one JSON object naming an "action"; the endpoint looks it up in the table
// (names match exactly, case included) and runs it. Whatever the outcome the
// reply is status 200, "Content-Type: application/json" and one JSON object
// without a trailing newline: the action's own reply, or {"status": "error",
// "error": text} with every "<br/>" removed from the text. Nothing is logged
// for an error reply.
//
// Bodies: "null", "{}" and a body whose "action" is empty or unknown are
// answered "Invalid request" (the unknown name goes to the debug log); a body
// that is no JSON (nested past the limit of core/json_depth.h included), not
// an object, or whose "action" is no text, "Parse error". The hub limits a body to 64 MiB (413 beyond). A body is
// parsed once; each action reads its own members from the parsed value in the API's dialect (server/request_members.h).
//
// Thread-safe: the table is filled at start-up, before the listeners start,
// and only read afterwards; each request runs on the hub's worker thread of
// its connection.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/http_message.h"

namespace vo {

class ApiRequest;

// An API action: reads its members, checks, acts and writes its reply. It
// raises its failures and returns nothing; the endpoint turns what it raises
// into the error reply.
using ApiAction = std::function<void(ApiRequest&)>;

class ApiRequest {
 public:
  ApiRequest(const nlohmann::json& body, HttpResponse& response, std::string remote_address);

  // The parsed body (an object, or null).
  const nlohmann::json& body() const { return body_; }
  // The client address: the first "X-Forwarded-For" value when the peer is a
  // loopback address and the value is not empty, otherwise the peer's
  // "host:port" (the hub's rule).
  const std::string& RemoteAddress() const { return remote_address_; }

  // Writes the reply: the header and the value's JSON text. Text that is not
  // valid UTF-8 is sent with U+FFFD in place of the bad bytes; should the
  // encoding fail anyway, the line "api_reply: %v" goes to standard error and
  // the body stays empty.
  void Reply(const nlohmann::ordered_json& value);
  // {"status": "success"}.
  void ReplySuccess();
  // {"status": "pending", "task_id"}.
  void ReplyPending(int64_t task_id);
  // {"status": "error", "error": text without "<br/>"}.
  void ReplyWithError(const WrappedError& error);

  // Writes no reply now: once `delay` has passed on the connection's timer (no
  // thread waits), `then` runs on a worker with the same request and writes
  // it; what it raises becomes the error reply.
  void Later(std::chrono::milliseconds delay, ApiAction then);
  // What `Later` asked for (the endpoint's).
  std::pair<std::chrono::milliseconds, ApiAction> take_later() { return {later_delay_, std::move(later_)}; }

 private:
  const nlohmann::json& body_;
  HttpResponse& response_;
  std::string remote_address_;
  std::chrono::milliseconds later_delay_{0};
  ApiAction later_;
};

// Fills the row of `name`; a later registration replaces an earlier one. Call
// only at start-up.
void RegisterApiAction(std::string name, ApiAction action);
// The registered action, or null.
const ApiAction* FindApiAction(std::string_view name);
// Removes every registration (tests only).
void ClearApiActions();

// The endpoint: writes exactly one reply into `response`, or returns the
// reply put off by the action (`ApiRequest::Later`).
LaterResponse HandleApiRequest(HttpResponse& response, const HttpRequest& request, const std::string& remote_address);

// The text of an error reply: the message with every "<br/>" removed.
std::string ApiErrorText(const std::string& message);

}  // namespace vo
