// The hub's state, its routing, the console request dispatcher and the push
// walks. The network side (listeners, HTTP sessions, console sessions) is in
// network.h and knows nothing of what is here.
#include "server/hub.h"

#include <limits>
#include <optional>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "core/log.h"
#include "core/util.h"
#include "server/http_session.h"
#include "server/network.h"
#include "server/send.h"
#include "store/users.h"

namespace vo {

namespace http = boost::beast::http;

namespace {

std::mutex api_mutex;
ApiHandler& api_handler() {
  static auto* handler = new ApiHandler();
  return *handler;
}

void invalid_request(HttpResponse& response) {
  response.result(http::status::ok);
  response.set(http::field::content_type, "application/json");
  response.body() = R"({"status":"error","error":"Invalid request"})";
}

// The integration API endpoint in use (the installed one, or the "Invalid
// request" reply).
LaterResponse run_api_handler(HttpResponse& response, const HttpRequest& request, const std::string& remote_address) {
  ApiHandler handler;
  {
    std::unique_lock lock(api_mutex);
    handler = api_handler();
  }
  if (!handler) {
    invalid_request(response);
    return {};
  }
  return handler(response, request, remote_address);
}

}  // namespace

void SetApiHandler(ApiHandler handler) {
  std::unique_lock lock(api_mutex);
  api_handler() = std::move(handler);
}

// What the network side hands its requests to: the routing of HTTP requests,
// and the console connections' life in the hub.
struct Hub::Impl : NetworkHandler {
  explicit Impl(Hub& owner) : hub(owner), network(*this) {}

  WorkerPool& workers() override { return pool; }

  HttpWork route(const std::string& path, const HttpRequest& request, const Peer& peer) override {
    if (path == "/") {
      return [remote = forwarded_address(request, peer.loopback, peer.host_port)](HttpResponse& response,
                                                                                  const HttpRequest& req) {
        return HttpOutcome{nullptr, run_api_handler(response, req, remote)};
      };
    }
    auto callback = hub.take_callback(path);
    if (!callback) return nullptr;
    return [callback = std::move(callback)](HttpResponse& response, const HttpRequest& req) {
      return HttpOutcome{callback(response, req), {}};
    };
  }

  std::shared_ptr<Client> console_opened(const std::string& remote_address, std::shared_ptr<ClientLink> link) override {
    auto client = std::make_shared<Client>(Util::CreateUUID(), remote_address, std::move(link));
    // The greeting is queued before the connection can be addressed by a
    // push, so it is always the first message. The connection joins the hub
    // on its request queue (`console_ready`), never on a network thread: a
    // push walk holds the hub's lock while it resolves users in the store.
    ordered_json greeting;
    greeting["version"] = git_revision;
    SendTo(*client, greeting);
    return client;
  }
  void console_ready(const std::shared_ptr<Client>& client) override { hub.add_client(client); }
  void console_frame(const std::shared_ptr<Client>& client, std::string frame) override {
    hub.handle_frame(client, std::move(frame));
  }
  void console_closed(const std::shared_ptr<Client>& client) override { hub.close(client); }
  std::string frame_log_text(const std::string& frame) override { return masked_frame_text(frame); }

  Hub& hub;
  WorkerPool pool;
  // Last: stopped and destroyed before the pool and the hub it calls.
  Network network;
};

Hub& hub() {
  // Never destroyed: connections and workers may outlive static destruction.
  static Hub* instance = new Hub();
  return *instance;
}

Hub::Hub() : impl_(std::make_unique<Impl>(*this)) {}

Hub::~Hub() { Stop(); }

void Hub::Listen(const std::string& address, ListenerKind kind) {
  impl_->network.open(address, LimitsOf(kind));
  impl_->network.wait_stopped();
}

uint16_t Hub::Open(const std::string& address, ListenerKind kind) { return Open(address, LimitsOf(kind)); }

uint16_t Hub::Open(const std::string& address, const ListenerLimits& limits) {
  return impl_->network.open(address, limits);
}

void Hub::Stop() {
  std::map<std::string, std::shared_ptr<Client>> clients;
  {
    std::unique_lock lock(mutex_);
    clients.swap(clients_);
  }
  for (auto& [id, client] : clients) client->close_link();
  impl_->network.stop();
  impl_->pool.Stop();
}

std::string Hub::RegisterCallback(const std::string& suffix, DownloadCallback function) {
  return RegisterStreamedCallback(suffix,
                                  [function = std::move(function)](HttpResponse& response, const HttpRequest& request) {
                                    function(response, request);
                                    return BodyChunks();
                                  });
}

std::string Hub::RegisterStreamedCallback(const std::string& suffix, StreamedDownload function) {
  std::unique_lock lock(mutex_);
  std::string path;
  do {
    path = "/" + Util::RandomString() + suffix;
  } while (callbacks_.count(path));
  callbacks_[path] = std::move(function);
  return path;
}

StreamedDownload Hub::take_callback(const std::string& path) {
  std::unique_lock lock(mutex_);
  auto it = callbacks_.find(path);
  if (it == callbacks_.end()) return nullptr;
  auto function = std::move(it->second);
  callbacks_.erase(it);
  return function;
}

void Hub::add_client(const std::shared_ptr<Client>& client) {
  std::unique_lock lock(mutex_);
  clients_[client->id()] = client;
}

size_t Hub::client_count() const {
  std::unique_lock lock(mutex_);
  return clients_.size();
}

void Hub::close(const std::shared_ptr<Client>& client) {
  std::unique_lock lock(mutex_);
  auto it = clients_.find(client->id());
  if (it == clients_.end() || it->second != client) return;
  clients_.erase(it);
  client->close_link();
}

// Each walk encodes its message once and holds the lock from start to end.
namespace {

template <class Addressed>
void walk(std::shared_mutex& mutex, const std::map<std::string, std::shared_ptr<Client>>& clients,
          const ordered_json& message, const char* failure, Addressed addressed) {
  auto encoded = EncodeMessage(message, "");
  if (!encoded) return;
  std::unique_lock lock(mutex);
  try {
    for (auto& [id, client] : clients) {
      if (addressed(client->User())) client->send_text(encoded->first, encoded->second);
    }
  } catch (...) {
    log::Debug(failure, current_error(__FILE__, __LINE__).message());
  }
}

}  // namespace

void Hub::NotifySystemOwners(const std::string& event, const ordered_json& data) {
  ordered_json message;
  message["data"] = data;
  message["event"] = event;
  walk(mutex_, clients_, message, "Error notifying system owners: %v",
       [](const ClientUser& user) { return user.role == kRoleSystemOwner; });
}

void Hub::NotifyUserAndSystemOwners(const std::string& event, const std::string& user_id, const ordered_json& data) {
  ordered_json message;
  message["data"] = data;
  message["event"] = event;
  walk(mutex_, clients_, message, "Error notifying user and system owners: %v", [&](const ClientUser& user) {
    return user.role == kRoleSystemOwner || (!user_id.empty() && user.id == user_id);
  });
}

void Hub::NotifyCompleted(const std::string& user_id, int64_t task_id) {
  ordered_json message;
  message["status"] = "completed";
  message["task_id"] = task_id;
  walk(mutex_, clients_, message, "Error notifying user and system owners: %v", [&](const ClientUser& user) {
    return user.role == kRoleSystemOwner || (!user_id.empty() && user.id == user_id);
  });
}

namespace {

// Finds why a text is not JSON: the parser's reason and the byte offset where
// it failed. The reason keeps none of the text: nlohmann's "last read: '...'"
// part (which repeats the bytes read, a secret among them) is cut out, and so
// is the token of a number overflow and the code of an unescaped control character.
// `sax_parse` takes its reader as a template argument, so the readers here have
// no virtual functions: a frame costs no dynamic dispatch per token.
class SyntaxErrorFinder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  std::string message = "invalid JSON";

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& error) {
    std::string reason = "number out of range";
    if (error.id != 406) {
      std::string text = error.what();
      // "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error ..."
      size_t start = text.find(": ");
      reason = start == std::string::npos ? "syntax error" : text.substr(start + 2);
      std::string last_read = "; last read: '" + last_token + "'";
      if (size_t at = reason.find(last_read); at != std::string::npos) reason.erase(at, last_read.size());
      if (size_t at = reason.find("control character"); at != std::string::npos) {
        size_t end = reason.find(';', at);
        reason.replace(at, end == std::string::npos ? std::string::npos : end - at, "unescaped control character");
      }
    }
    message = Format("invalid JSON at byte %d: %s", position, reason);
    return false;
  }
};

// Reads the top-level "action" and "message_id" while the frame is parsed,
// without building the document: a frame may be 64 MiB, and its parsed value
// several times that. A member given twice counts by its last value, as in
// the parsed document.
class EnvelopeReader : public SyntaxErrorFinder {
 public:
  json::value_t top = json::value_t::discarded;
  // A member's value; an array or object by its type alone.
  std::optional<json> action, message_id;

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(number_integer_t v) { return value(v); }
  bool number_unsigned(number_unsigned_t v) { return value(v); }
  bool number_float(number_float_t v, const string_t&) { return value(v); }
  bool string(string_t& v) {
    return depth_ == 1 && member_ ? value(std::move(v)) : value(nullptr, json::value_t::string);
  }
  bool binary(binary_t&) { return value(nullptr, json::value_t::binary); }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool key(string_t& name) {
    if (depth_ == 1) member_ = name == "action" ? &action : name == "message_id" ? &message_id : nullptr;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_array() { return close(); }

 private:
  // A value at the top or of a top-level member; `type` names it when it is
  // not kept (a string anywhere else, a container).
  bool value(json v, json::value_t type = json::value_t::discarded) {
    if (type == json::value_t::discarded) type = v.type();
    if (depth_ == 0) top = type;
    if (depth_ == 1 && member_) *member_ = v.type() == type ? std::move(v) : json(type);
    member_ = nullptr;
    return true;
  }
  bool open(json::value_t type) {
    value(nullptr, type);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  size_t depth_ = 0;
  std::optional<json>* member_ = nullptr;  // the top-level member whose value comes next
};

// The request's "action" and "message_id"; raises what makes the frame
// undecodable. A JSON null is an empty action with message identifier 0.
std::pair<std::string, int64_t> decode_envelope(const std::string& frame) {
  EnvelopeReader reader;
  if (!json::sax_parse(frame, &reader)) throw NewError("%s", reader.message);
  if (reader.top == json::value_t::null) return {"", 0};
  if (reader.top != json::value_t::object) {
    throw NewError("json: cannot unmarshal %s into a request", json(reader.top).type_name());
  }
  std::string action;
  int64_t message_id = 0;
  if (auto& it = reader.action; it && !it->is_null()) {
    if (!it->is_string())
      throw NewError("json: cannot unmarshal %s into the field \"action\" of type string", it->type_name());
    action = it->get<std::string>();
  }
  if (auto& it = reader.message_id; it && !it->is_null()) {
    bool fits =
        it->is_number_integer() && (!it->is_number_unsigned() ||
                                    it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    if (!fits) {
      // An array or object is named by its type alone: its text may be as
      // large as the frame.
      if (!it->is_primitive()) {
        throw NewError("json: cannot unmarshal %s into the field \"message_id\" of type int64", it->type_name());
      }
      throw NewError("json: cannot unmarshal %s %s into the field \"message_id\" of type int64", it->type_name(),
                     it->dump());
    }
    message_id = it->get<int64_t>();
  }
  return {action, message_id};
}

}  // namespace

void Hub::handle_frame(const std::shared_ptr<Client>& client, std::string frame) {
  try {
    std::pair<std::string, int64_t> envelope;
    try {
      envelope = decode_envelope(frame);
    } catch (...) {
      log::Debug("Error processing message: %v", current_error(__FILE__, __LINE__).message());
      return;
    }
    Request request(client, envelope.first, envelope.second, std::move(frame));
    const ConsoleAction* action = FindConsoleAction(request.action());
    if (!action) {
      log::Debug("No handler for action \"%s\"", request.action());
      request.ReplyWithError(NewError("Unhandled request"));
      return;
    }
    log::Debug("request.invoke(%s)", request.action());
    InvokeConsoleAction(request, *action);
  } catch (...) {
    log::Debug("Error processing message: %v", current_error(__FILE__, __LINE__).message());
  }
}

}  // namespace vo
