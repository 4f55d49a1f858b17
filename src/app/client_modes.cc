/*
 * Lets command-line modes talk to a server running on the loopback address over a WebSocket.
 * RunClientMode picks the first mode requested; each mode builds one JSON request, calls
 * ExchangeWithServer and prints the outcome. ExchangeWithServer connects, waits for a greeting,
 * adds a nonce and token made from the admin key, sends the request, reads one reply and decodes
 * it by the kind of data the mode expects. Each waiting step goes through within_answer_time,
 * which runs the io_context for a bounded time and closes the socket if no answer came. Modes
 * return the process exit code: 0 on success, 1 on any error.
 */
#include "app/client_modes.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/format.h"
#include "core/util.h"
#include "store/init.h"

namespace vo {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using json = nlohmann::json;

constexpr const char* kServerHost = "127.0.0.1";
constexpr const char* kServerPort = "8080";

// How long a mode waits for each answer of the server (the upgrade, the
// greeting, the reply): a server that is stopped, or hangs, accepts the
// connection in the kernel and never answers.
constexpr std::chrono::seconds kServerAnswerTime{30};

// Runs one asynchronous step of the exchange to its end, for at most
// kServerAnswerTime: a step still waiting then is ended by closing the
// connection, and fails with a message that says what did not come.
Error within_answer_time(net::io_context& ioc, websocket::stream<tcp::socket>& ws, const char* what,
                         const std::function<void(std::function<void(beast::error_code)>)>& start) {
  // The completion handler only records the code; it is the loop below that makes the handler run.
  std::optional<beast::error_code> result;
  start([&](beast::error_code ec) { result = ec; });
  // restart is needed because a previous run leaves the context stopped; without it, run_for would
  // return at once.
  ioc.restart();
  ioc.run_for(kServerAnswerTime);
  if (!result) {
    beast::error_code ignored;
    // Closing the socket cancels the pending operation. Running the context to its end then lets
    // the handler fire, so nothing refers to result after this function returns.
    ws.next_layer().close(ignored);
    ioc.restart();
    ioc.run();
    return NewError("%s: the server at %s:%s did not answer within %d seconds", what, kServerHost, kServerPort,
                    static_cast<int>(kServerAnswerTime.count()));
  }
  // A set code means the step ended in failure, such as a refused upgrade or a closed connection.
  if (*result) return NewError("%s: %s", what, result->message());
  return std::nullopt;
}

// The reply decoded as the modes read it: texts must be texts (null reads as
// empty), "data" must be of the mode's kind (null reads as empty).
Error decode_reply(const std::string& text, ReplyData kind, ModeReply* reply) {
  // The raw text is kept even when decoding fails, so that messages such as "Unexpected response"
  // can show it.
  reply->text = text;
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return NewError("cannot decode the reply: not JSON: %s", text);
  if (!value.is_object()) return NewError("cannot decode the reply: not a JSON object: %s", text);
  // A missing or null "status" or "message" leaves that field as it was; a present one must be a
  // text.
  for (auto [name, target] : {std::pair{"status", &reply->status}, std::pair{"message", &reply->message}}) {
    auto it = value.find(name);
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_string()) return NewError("cannot decode the reply: \"%s\" is not a text", name);
    *target = it->get<std::string>();
  }
  auto data = value.find("data");
  // When data is absent or null, reply->data is left untouched.
  if (data == value.end() || data->is_null()) return std::nullopt;
  switch (kind) {
    // None accepts data of any kind but keeps none of it, since it returns before the assignment
    // below.
    case ReplyData::None: return std::nullopt;
    case ReplyData::Text:
      if (!data->is_string()) return NewError("cannot decode the reply: \"data\" is not a text");
      break;
    case ReplyData::Number:
      if (!data->is_number()) return NewError("cannot decode the reply: \"data\" is not a number");
      break;
    // Each key must be an object, and its "Name", when present and not null, must be a text.
    case ReplyData::KeyList:
      if (!data->is_array()) return NewError("cannot decode the reply: \"data\" is not a list");
      for (const auto& key : *data) {
        if (!key.is_object()) return NewError("cannot decode the reply: an API key is not an object");
        auto name = key.find("Name");
        if (name != key.end() && !name->is_null() && !name->is_string()) {
          return NewError("cannot decode the reply: an API key's \"Name\" is not a text");
        }
      }
      break;
  }
  // Only data that passed the check for its kind is stored.
  reply->data = *data;
  return std::nullopt;
}

}  // namespace

// The request is taken by value because the nonce and token are added to it.
std::pair<ModeReply, Error> ExchangeWithServer(nlohmann::ordered_json request, ReplyData kind) {
  ModeReply reply;
  const std::string address = std::string(kServerHost) + ":" + kServerPort;
  try {
    net::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    beast::error_code ec;
    // 1. Connect (no time limit).
    tcp::resolver resolver(ioc);
    // These are the non-throwing overloads; ec carries any failure into the "dial tcp" message.
    auto endpoints = resolver.resolve(kServerHost, kServerPort, ec);
    if (!ec) net::connect(ws.next_layer(), endpoints, ec);
    if (ec) return {reply, NewError("dial tcp %s: %s", address, ec.message())};
    const std::string handshake = Format("websocket handshake with %s", address);
    if (Error e = within_answer_time(ioc, ws, handshake.c_str(), [&](auto done) {
          ws.async_handshake(address, "/", [done](beast::error_code code) { done(code); });
        }))
      return {reply, e};
    // 2. The greeting.
    beast::flat_buffer buffer;
    auto read = [&](auto done) { ws.async_read(buffer, [done](beast::error_code code, size_t) { done(code); }); };
    if (Error e = within_answer_time(ioc, ws, "read greeting", read)) return {reply, e};
    // The greeting's content is never looked at; the buffer is emptied so that the reply read
    // later does not land after it.
    buffer.consume(buffer.size());
    // 3. The proof.
    AdminKey key{};
    // Reading the key may raise, and AsError turns that into the returned error. SetAdminKey is
    // called before GenerateResetToken, so the token is made with the key just read from the file
    // in place.
    if (Error key_error = AsError([&] { key = ReadAdminKey(AdminKeyPath()); })) return {reply, key_error};
    Util::SetAdminKey(key);
    auto [nonce, token, proof_error] = Util::GenerateResetToken();
    if (proof_error) return {reply, proof_error};
    request["nonce"] = nonce;
    request["token"] = token;
    // 4. The request.
    ws.text(true);
    // The write is synchronous and has no time limit, unlike the reads.
    ws.write(net::buffer(request.dump()), ec);
    if (ec) return {reply, NewError("write request: %s", ec.message())};
    // 5. The reply.
    if (Error e = within_answer_time(ioc, ws, "read reply", read)) return {reply, e};
    // The decode error is held until the socket has been shut down and closed, so a bad reply
    // still ends the connection first.
    Error decode_error = decode_reply(beast::buffers_to_string(buffer.data()), kind, &reply);
    // 6. Close: the connection is dropped without waiting for the server.
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws.next_layer().close(ec);
    if (decode_error) return {reply, decode_error};
    return {reply, std::nullopt};
  } catch (const std::exception& e) {
    // Any standard exception thrown along the way becomes an ordinary error carrying its message.
    return {reply, NewError("%s", e.what())};
  }
}

namespace {

void out(const std::string& text) {
  // Each write is flushed at once, so lines on stdout and stderr keep their order when both go to
  // one terminal.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
void err(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

int reset_password(const std::string& user, std::string_view program) {
  // A value equal to "username", the word used in the usage line, is treated as a usage error, and
  // no connection is made.
  if (user == "username") {
    err(Format("usage: %s --reset-password=username\n", program));
    return 1;
  }
  out(Format("Resetting password for %s\n", user));
  auto [reply, e] = ExchangeWithServer({{"action", "reset-password"}, {"username", user}}, ReplyData::Text);
  // An error status carries the server's message into the error. Any other status except success,
  // including an empty one, gets the generic message.
  if (!e && reply.status == "error") e = NewError("Unable to reset password on user %s: %s", user, reply.message);
  if (!e && reply.status != "success") e = NewError("Unable to reset password on user %s", user);
  if (e) {
    err(Format("E: %v\n", *e));
    return 1;
  }
  // Data that is absent or not a text prints as an empty password.
  out(Format("New password: %s\n", reply.data.is_string() ? reply.data.get<std::string>() : std::string()));
  return 0;
}

int resource_available(const std::string& type) {
  // The type is checked before any connection is made, so only these three names are ever sent.
  if (type != "cpu" && type != "mem" && type != "storage") {
    err(Format("E: Invalid resource type '%s'. Valid options: cpu, mem, storage\n", type));
    return 1;
  }
  auto [reply, e] =
      ExchangeWithServer({{"action", "api_get_available_resources"}, {"resource_type", type}}, ReplyData::Number);
  if (!e && reply.status == "error") e = NewError("Unable to get available resources: %s", reply.message);
  if (!e && reply.status != "success") e = NewError("Unexpected response: %s", reply.text);
  if (e) {
    err(Format("E: %v\n", *e));
    return 1;
  }
  // The value is printed with two decimals, e.g. 3.14159 as 3.14; missing data prints 0.00.
  out(Format("%.2f\n", reply.data.is_number() ? reply.data.get<double>() : 0.0));
  return 0;
}

int key_list() {
  auto [reply, e] = ExchangeWithServer({{"action", "api_keys_list"}}, ReplyData::KeyList);
  // Unlike the other modes, the server's message is not shown for an error status.
  if (!e && reply.status == "error") e = NewError("Unable to get list of API keys");
  if (!e && reply.status != "success") e = NewError("Unexpected response: %s", reply.text);
  if (e) {
    err(Format("E: %v\n", *e));
    return 1;
  }
  std::string text = "I: List of installed API keys:\n";
  if (reply.data.is_array()) {
    int i = 0;
    // Keys are numbered from 0 in the order the server sent them; a key without a text "Name"
    // prints an empty name.
    for (const auto& key : reply.data) {
      auto name = key.find("Name");
      text += Format("%d: %s\n", i++, name != key.end() && name->is_string() ? name->get<std::string>() : "");
    }
  }
  out(text);
  return 0;
}

// A decimal integer, optionally signed, within 64 bits.
bool decimal_integer(const std::string& text, int64_t* value) {
  std::string_view digits = text;
  // from_chars accepts a leading minus but no plus, so one plus is removed here. For example,
  // "+42" gives 42, while "++5" and an empty text are refused.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || digits[0] == '+') return false;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *value);
  // Trailing text such as "12x" fails the end check, and a value past 64 bits fails because
  // from_chars reports it out of range.
  return ec == std::errc() && end == digits.data() + digits.size();
}

int key_add(const std::vector<std::string>& fields, std::string_view program) {
  // The usage line shows the option as name,key,role; anything other than three fields is refused
  // before connecting.
  if (fields.size() != 3) {
    err(Format("usage: %s --key-add=name,key,role\n", program));
    return 1;
  }
  const std::string& name = fields[0];
  const std::string& key = fields[1];
  int64_t role = 0;
  if (!decimal_integer(fields[2], &role)) {
    err("E: the API key role must be an integer.\n");
    return 1;
  }
  auto [reply, e] =
      ExchangeWithServer({{"action", "api_key_add"}, {"name", name}, {"key", key}, {"role", role}}, ReplyData::None);
  // Any status except success fails with the server's message, which may be empty.
  if (!e && reply.status != "success") e = NewError("%s", reply.message);
  if (e) {
    err(Format("E: Failed to add API key. Error: %s\n", e->message()));
    return 1;
  }
  out(Format("I:Added API key %s\n", name));
  std::string encrypted;
  // The encrypted string is made only after the server has accepted the key. If encryption then
  // fails, the key stays added but the mode still exits 1.
  if (Error encrypt_error = AsError([&] { encrypted = EncryptedApiKeyString(name, key); })) {
    err(Format("E: Failed to encrypt API key. Error: %s\n", encrypt_error->message()));
    return 1;
  }
  out(Format("I: Encrypted API key string: %s\n", encrypted));
  return 0;
}

int key_del(const std::string& name) {
  auto [reply, e] = ExchangeWithServer({{"action", "api_key_del"}, {"name", name}}, ReplyData::None);
  if (!e && reply.status != "success") e = NewError("%s", reply.message);
  if (e) {
    err(Format("E: Failed to delete API key. Error: %s\n", e->message()));
    return 1;
  }
  out(Format("I: Deleted API key %s\n", name));
  return 0;
}

}  // namespace

// Modes are checked in this fixed order and only the first one set runs; nullopt is returned when
// none is set.
std::optional<int> RunClientMode(const CommandLine& options, std::string_view program) {
  if (!options.reset_password.empty()) return reset_password(options.reset_password, program);
  if (!options.resource_available.empty()) return resource_available(options.resource_available);
  if (options.key_list) return key_list();
  if (!options.key_add.empty()) return key_add(options.key_add, program);
  if (!options.key_del.empty()) return key_del(options.key_del);
  return std::nullopt;
}

}  // namespace vo
