// Sending one message to a console connection, and the text of a frame for the
// hub's debug lines with its secrets masked.
//
// Thread-safe: yes; sending never waits for a network write.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/client.h"

namespace vo {

// Sends one message to the connection; never waits. A value that cannot be
// encoded is dropped with the debug line "ws.writer error: %v"; a message to
// a closed connection is dropped. `secret_member` names a top-level member
// whose value the debug line masks whatever its name ("" for none).
void SendTo(const Client& client, const nlohmann::json& value, const std::string& secret_member = "");
void SendTo(const Client& client, const nlohmann::ordered_json& value, const std::string& secret_member = "");

// The encoded message and its debug text (empty unless the debug log is on),
// for a message sent to many connections; nothing, with the debug line, when
// the value cannot be encoded.
std::optional<std::pair<std::string, std::string>> EncodeMessage(const nlohmann::ordered_json& value,
                                                                 const std::string& secret_member);

// The text of a frame for the hub's debug lines: the values of the members
// "password", "key", "token", "nonce", "session_id", "session",
// "shared_secret", "client_secret", "code" and "string" (the candidate
// password of "check-strength"), in any letter case and at any depth, are
// replaced by a mask, and so is the value of the top-level member
// `secret_member` when it is not empty. Any depth of nesting is safe: nothing
// recurses. A text that is not JSON is masked the same way as far as its
// quoted members can be found. Of a text longer than max_logged_frame_bytes
// only the first max_logged_frame_bytes are shown, masked the same way (a
// value they cut off is left out), followed by "... (N bytes in all)".
std::string masked_frame_text(std::string_view text, const std::string& secret_member = "");
inline constexpr size_t max_logged_frame_bytes = 64u << 10;

// The mask written in place of a secret.
inline constexpr std::string_view secret_mask = "********";

}  // namespace vo
