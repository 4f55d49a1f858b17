/*
 * Parses each API body once, finds the action named by its "action" member in a process-wide
 * table, runs it, and turns whatever it raises into the error reply. ApiRequest holds references
 * to the parsed body and to the response, so it must not outlive either; the endpoint builds one
 * for each request. An action that calls Later leaves its deferred step inside the request. After
 * the action returns, the endpoint takes that step out and wraps it in the LaterResponse together
 * with shared ownership of the body, and the deferred step then runs against a fresh ApiRequest.
 */
#include "api/request.h"

#include <map>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "core/json_depth.h"
#include "core/log.h"
#include "server/request_members.h"

namespace vo {
namespace {

namespace http = boost::beast::http;

// The table is allocated once and never freed, so it stays usable even during static destruction.
// std::less<> lets FindApiAction look up a string_view without building a std::string.
std::map<std::string, ApiAction, std::less<>>& api_actions() {
  static auto* table = new std::map<std::string, ApiAction, std::less<>>();
  return *table;
}

// The body's "action"; raises for a body that is not an object (or null) or
// whose "action" is not a text.
std::string action_of(const nlohmann::json& body) {
  // A null body, or an absent or null "action", gives the empty name; the endpoint answers
  // "Invalid request" for it unless an action is registered under "".
  if (body.is_null()) return "";
  if (!body.is_object()) throw NewError("Parse error");
  const nlohmann::json& action = member_value(body, "action", Dialect::Api);
  if (action.is_null()) return "";
  if (!action.is_string()) throw NewError("Parse error");
  return action.get<std::string>();
}

}  // namespace

ApiRequest::ApiRequest(const nlohmann::json& body, HttpResponse& response, std::string remote_address)
    : body_(body), response_(response), remote_address_(std::move(remote_address)) {}

void ApiRequest::Reply(const nlohmann::ordered_json& value) {
  // Status and content type are set before dumping, so a reply whose dump fails still carries
  // them, with an empty body.
  response_.result(http::status::ok);
  response_.set(http::field::content_type, "application/json");
  try {
    // -1 means no indentation, and false keeps non-ASCII characters as they are instead of
    // escaping them.
    response_.body() = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (...) {
    response_.body().clear();
    log::DebugAlways("api_reply: %v", current_error(__FILE__, __LINE__).message());
  }
}

void ApiRequest::Later(std::chrono::milliseconds delay, ApiAction then) {
  // Only the last call counts: a second call overwrites both the delay and the step.
  later_delay_ = delay;
  later_ = std::move(then);
}

void ApiRequest::ReplySuccess() { Reply(nlohmann::ordered_json{{"status", "success"}}); }

void ApiRequest::ReplyPending(int64_t task_id) {
  nlohmann::ordered_json reply;
  reply["status"] = "pending";
  reply["task_id"] = task_id;
  Reply(reply);
}

void ApiRequest::ReplyWithError(const WrappedError& error) {
  nlohmann::ordered_json reply;
  reply["status"] = "error";
  reply["error"] = ApiErrorText(error.message());
  Reply(reply);
}

std::string ApiErrorText(const std::string& message) {
  static constexpr std::string_view kBreak = "<br/>";
  std::string text;
  text.reserve(message.size());
  // The scan moves left to right and never rescans text that a removal joins together. For
  // example, "a<br/>b" becomes "ab", while "<br<br/>/>" becomes "<br/>".
  for (size_t at = 0; at < message.size();) {
    if (message.compare(at, kBreak.size(), kBreak) == 0) {
      at += kBreak.size();
    } else {
      text += message[at++];
    }
  }
  return text;
}

void RegisterApiAction(std::string name, ApiAction action) { api_actions()[std::move(name)] = std::move(action); }

const ApiAction* FindApiAction(std::string_view name) {
  auto it = api_actions().find(name);
  // A registration holding an empty function counts as absent.
  return it == api_actions().end() || !it->second ? nullptr : &it->second;
}

void ClearApiActions() { api_actions().clear(); }

LaterResponse HandleApiRequest(HttpResponse& response, const HttpRequest& request, const std::string& remote_address) {
  // A body nested deeper than core/json_depth.h allows is no JSON to the API:
  // its actions copy members, which recurses once per level.
  nlohmann::json body = JsonTooDeepAt(request.body()) ? nlohmann::json(nlohmann::json::value_t::discarded)
                                                      : nlohmann::json::parse(request.body(), nullptr, false);
  ApiRequest api(body, response, remote_address);
  std::string action;
  // This is checked before action_of because a discarded value is neither null nor an object.
  if (body.is_discarded()) {
    api.ReplyWithError(NewError("Parse error"));
    return {};
  }
  // AsError turns what action_of raises into an error value, so a "Parse error" here never reaches
  // the action table.
  if (Error e = AsError([&] { action = action_of(body); })) {
    api.ReplyWithError(*e);
    return {};
  }
  const ApiAction* handler = FindApiAction(action);
  if (!handler) {
    log::Debug("No handler for API action \"%s\"", action);
    api.ReplyWithError(NewError("Invalid request"));
    return {};
  }
  // The one place where an API action's failure becomes its error reply.
  Try([&] { (*handler)(api); }).Catch([&](const WrappedError& e) { api.ReplyWithError(e); });
  // take_later moves the step out, leaving the request's own ApiAction empty. An empty step means
  // the reply is already written.
  auto [delay, then] = api.take_later();
  if (!then) return {};
  // The body is moved into shared ownership because the deferred ApiRequest keeps only a reference
  // to it, and the local body dies when this function returns.
  auto kept = std::make_shared<nlohmann::json>(std::move(body));
  // remote_address is captured by value for the same reason. The deferred step writes into the
  // response supplied at that time, and its own Catch turns failures into the error reply.
  return LaterResponse{delay, [kept, remote_address, then = std::move(then)](HttpResponse& later_response) {
                         ApiRequest later(*kept, later_response, remote_address);
                         Try([&] { then(later); }).Catch([&](const WrappedError& e) { later.ReplyWithError(e); });
                       }};
}

}  // namespace vo
