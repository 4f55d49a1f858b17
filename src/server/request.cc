/*
 * Carries one console message (client, action, message id and raw text) and turns each outcome of
 * its action into a reply frame sent to the client. Each reply is built with ordered_json, so its
 * members come out in the order they were inserted. InvokeConsoleAction and Defer route any
 * exception an action raises into ReplyWithError.
 */
#include "server/request.h"

#include <utility>

#include "core/json_depth.h"
#include "core/log.h"
#include "server/send.h"

namespace vo {

Request::Request(std::shared_ptr<Client> client, std::string action, int64_t message_id, std::string message)
    : client_(std::move(client)), action_(std::move(action)), message_id_(message_id), message_(std::move(message)) {}

// The raw text is parsed afresh on every call; nothing is cached.
json Request::parse_message() const { return ParseJsonWithinDepth(message_); }

namespace {

// A reply of only "message_id" and "status".
void send_status(const Client& client, int64_t message_id, const char* status) {
  // ordered_json keeps insertion order, so the members are inserted alphabetically to get that
  // order.
  ordered_json reply;
  reply["message_id"] = message_id;
  reply["status"] = status;
  SendTo(client, reply);
}

}  // namespace

// Reply members are written in ascending order of their names.
void Request::ReplyWithSuccess() const { send_status(*client_, message_id_, "success"); }

void Request::ReplyWithData(const ordered_json& data) const {
  ordered_json reply;
  reply["data"] = data;
  reply["message_id"] = message_id_;
  reply["status"] = "success";
  SendTo(*client_, reply);
}

void Request::ReplyWithData(const json& data) const { ReplyWithData(ordered_json(data)); }

void Request::ReplyWithSecretData(const ordered_json& data) const {
  ordered_json reply;
  reply["data"] = data;
  reply["message_id"] = message_id_;
  reply["status"] = "success";
  // Unlike ReplyWithData, this passes "data" as a third argument to SendTo; masked_frame_text
  // likewise masks the top-level member named by its secret_member.
  SendTo(*client_, reply, "data");
}

void Request::ReplyWithPending(int64_t task_id) const {
  ordered_json reply;
  reply["message_id"] = message_id_;
  reply["status"] = "pending";
  reply["task_id"] = task_id;
  SendTo(*client_, reply);
}

void Request::ReplyWithRejection() const { send_status(*client_, message_id_, "rejected"); }

void Request::ReplyWithError(const WrappedError& error) const {
  ordered_json reply;
  reply["message"] = error.message();
  reply["message_id"] = message_id_;
  reply["status"] = "error";
  SendTo(*client_, reply);
}

void Request::ReplyWithError(const Error& error) const {
  ReplyWithError(error ? *error : WrappedError(ToText(error), "", 0));
}

void Request::Reply(const ordered_json& value) const { SendTo(*client_, value); }

void Request::Reply(const json& value) const { SendTo(*client_, value); }

void Request::Defer(std::chrono::milliseconds delay, std::function<void(Request&)> then) const {
  // The closure holds its own copy of the request, so the deferred action does not depend on this
  // Request outliving the delay. A failure escaping InvokeConsoleAction, such as a reply that
  // cannot be sent, is only logged.
  client_->defer(delay, [request = *this, then = std::move(then)]() mutable {
    try {
      InvokeConsoleAction(request, then);
    } catch (...) {
      log::Debug("Error processing message: %v", current_error(__FILE__, __LINE__).message());
    }
  });
}

// The one place where a console action's failure becomes its error reply. The
// debug line names where the system's own error was made, or the action whose
// library fault it is.
void InvokeConsoleAction(Request& request, const ConsoleAction& action) {
  // Every exception from the action ends in an error reply. A WrappedError keeps the file and line
  // where it was made; anything else is wrapped with this place and logged with the action's name.
  try {
    action(request);
  } catch (const WrappedError& e) {
    log::Debug("%s:%d: %s", e.filename(), e.line(), e.message());
    request.ReplyWithError(e);
  } catch (...) {
    WrappedError e = current_error(__FILE__, __LINE__);
    log::Debug("Error invoking action \"%s\": %v", request.action(), e.message());
    request.ReplyWithError(e);
  }
}

}  // namespace vo
