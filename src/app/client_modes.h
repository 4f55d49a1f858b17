// The command-line client modes: each sends one console action to the server
// running on this host (ws://127.0.0.1:8080/) with a fresh administration
// proof ("nonce", "token") made under the per-installation administration key,
// prints the outcome and gives the exit status.
//
// The key is the store's administration key file (store/init.h), read by
// each exchange after the greeting; a failure to read it fails the exchange.
//
// Output: the mode's messages on standard output (success) or standard error
// (failure). Exit status 0 on success, 1 on any failure, the usage lines
// before the exchange included. The key and the proof are never printed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/options.h"

namespace vo {

// Runs the first client mode whose option is given, in the order
// reset-password, resource-available, key-list, key-add, key-del, and returns
// its exit status; nullopt when none is given. `program` is the program path
// as invoked (shown in the usage lines).
std::optional<int> RunClientMode(const CommandLine& options, std::string_view program);

// The reply of one exchange: "status", "message", "data", and the whole text.
struct ModeReply {
  std::string status;
  std::string message;
  nlohmann::json data;
  std::string text;
};

// The kind of "data" a mode reads from a success reply.
enum class ReplyData { None, Text, Number, KeyList };

// One exchange with the server: connect, drop the greeting, send `request`
// with the proof added, read and decode the reply, close. The error is the
// failing step's (connection, framing, administration key, decoder).
std::pair<ModeReply, Error> ExchangeWithServer(nlohmann::ordered_json request, ReplyData data);

}  // namespace vo
