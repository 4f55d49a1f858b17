/*
 * Encodes a JSON value into the frame text plus a debug copy with its secrets masked, then hands
 * both to the client. One encode template serves the plain and the ordered JSON overloads. When
 * dump throws, the message is dropped with a debug line instead of the error reaching the caller.
 */
#include "server/send.h"

#include <exception>

#include "core/log.h"

namespace vo {
namespace {

template <class J>
std::optional<std::pair<std::string, std::string>> encode(const J& value, const std::string& secret_member) {
  std::string text;
  try {
    // nlohmann's dump throws by default on strings that are not valid UTF-8.
    text = value.dump();
  } catch (const std::exception& e) {
    log::Debug("ws.writer error: %v", e.what());
    return std::nullopt;
  }
  // The masking walk runs only when debug logging is on; otherwise the log text is empty.
  std::string log_text = log::debug ? masked_frame_text(text, secret_member) : std::string();
  return std::make_pair(std::move(text), std::move(log_text));
}

}  // namespace

std::optional<std::pair<std::string, std::string>> EncodeMessage(const nlohmann::ordered_json& value,
                                                                 const std::string& secret_member) {
  return encode(value, secret_member);
}

void SendTo(const Client& client, const nlohmann::json& value, const std::string& secret_member) {
  if (auto message = encode(value, secret_member))
    client.send_text(std::move(message->first), std::move(message->second));
}

void SendTo(const Client& client, const nlohmann::ordered_json& value, const std::string& secret_member) {
  if (auto message = encode(value, secret_member))
    client.send_text(std::move(message->first), std::move(message->second));
}

}  // namespace vo
