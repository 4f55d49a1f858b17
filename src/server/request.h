// One decoded console request and the console action table.
//
// Console wire protocol: every message is one JSON object in one text frame. A
// request carries "action" (text) and "message_id" (integer, 0 when absent)
// beside the action's own members. The replies carry the request's
// "message_id" and a "status": "success" (optionally with "data"), "pending"
// with "task_id", "rejected", or "error" with "message".
//
// Thread-safe: a Request is used by the one `SerialQueue` of its connection;
// its replies may be sent from any thread. The action table is filled at
// start-up, before the listeners start, and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "server/client.h"

namespace vo {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

class Request {
 public:
  Request(std::shared_ptr<Client> client, std::string action, int64_t message_id, std::string message);

  const std::shared_ptr<Client>& client() const { return client_; }
  const std::string& action() const { return action_; }
  int64_t message_id() const { return message_id_; }
  // The frame's raw text, from which the action decodes its own members.
  const std::string& message() const { return message_; }

  // The frame as a JSON value; raises the parser's error, and "invalid JSON
  // at byte N: exceeded max depth" for a frame nested deeper than
  // core/json_depth.h allows (copying or printing such a value would
  // overflow the stack).
  json parse_message() const;

  // The five reply forms, sent to the request's connection.
  void ReplyWithSuccess() const;
  // {"data", "message_id", "status": "success"}. `data` keeps its members'
  // order when it is an ordered_json record.
  void ReplyWithData(const ordered_json& data) const;
  void ReplyWithData(const json& data) const;
  // The same reply whose data is a secret (the new password of
  // "reset-password"): the debug line shows a mask in its place.
  void ReplyWithSecretData(const ordered_json& data) const;
  void ReplyWithPending(int64_t task_id) const;
  void ReplyWithRejection() const;
  void ReplyWithError(const Error& error) const;
  void ReplyWithError(const WrappedError& error) const;
  // Sends a value unchanged (the confirmation push of "update-settings").
  void Reply(const ordered_json& value) const;
  void Reply(const json& value) const;

  const std::string& RemoteAddress() const { return client_->remote_address(); }
  bool Authenticated() const { return client_->Authenticated(); }
  void Logout() const { client_->Logout(); }

  // Finishes the request later: `then` runs with a copy of it on a worker once
  // `delay` has passed on the connection's timer (no thread waits), and the
  // connection's next requests wait for it. What it raises becomes the error
  // reply, as for an action. Dropped when the connection closes first.
  void Defer(std::chrono::milliseconds delay, std::function<void(Request&)> then) const;

 private:
  std::shared_ptr<Client> client_;
  std::string action_;
  int64_t message_id_;
  std::string message_;
};

// A console action: checks access, decodes, acts and sends its own reply on
// success. It raises its failures and returns nothing; the hub's dispatcher
// turns what it raises into the error reply. The console layer binds its
// `TenantOperations` holder into the function it registers.
using ConsoleAction = std::function<void(Request&)>;

// The 57 action names of the console protocol, in the table's order.
const std::vector<std::string_view>& console_action_names();

// Fills the row of `name` in `console_actions`. Raises when the name is not one
// of the 57 actions. A later registration replaces an earlier one. Call only
// at start-up, before the listeners start.
void RegisterConsoleAction(std::string_view name, ConsoleAction action);

// The registered action of `name`, or null (unknown name or unfilled row: the
// hub answers "Unhandled request").
const ConsoleAction* FindConsoleAction(std::string_view name);

// Removes every registration (tests only).
void ClearConsoleActions();

// Runs an action (or a deferred part of one) on the request: what it raises
// becomes the error reply, with its debug line.
void InvokeConsoleAction(Request& request, const ConsoleAction& action);

}  // namespace vo
