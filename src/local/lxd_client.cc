/*
 * Speaks LXD's REST API as HTTP/1.1 over the daemon's Unix socket with Boost.Beast. RoundTrip
 * makes each exchange on its own io_context and connection, running connect, write and read in
 * turn, each under the request's time limit. Query and Get check LXD's JSON envelope on top of
 * RoundTrip, and WaitOperation and GetOperation decode operation metadata into LxdOperation. The
 * only state shared between calls is reached_, which note_reached flips and logs when a dial
 * fails, a step times out or a reply arrives. Names pass through EscapeSegment on the way into
 * paths and through UnescapeSegment on the way back out.
 */
#include "local/lxd_client.h"

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "core/log.h"
#include "core/text.h"

namespace vo {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using local_stream = beast::basic_stream<net::local::stream_protocol>;

namespace {

// Exec output logs and pulled files are read whole; 5 MiB per stream is the
// most a command keeps, so this leaves room.
constexpr uint64_t kMaxReplyBody = 64ull << 20;

// Instance URLs in list replies begin with this prefix, and InstancePath builds them with it;
// sizeof minus 1 gives its length without the NUL.
const char kInstancesPrefix[] = "/1.0/instances/";

// An unset variable and an empty one both give "", which DefaultSocketPath treats alike.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Runs the one pending operation to its end; the stream's expiry ends it with
// a timeout error when LXD does not answer in time.
void run_until_done(net::io_context& io) {
  // run returns once the pending handler has run and no work remains. Without restart, the stopped
  // context would return at once from the next run and never run the next step.
  io.run();
  io.restart();
}

// For example "dial unix /var/lib/lxd/unix.socket: " followed by the system's message.
std::string transport_error(const std::string& socket_path, const std::string& step, const beast::error_code& ec) {
  return Format("%s unix %s: %s", step, socket_path, ec.message());
}

}  // namespace

std::string LxdClient::DefaultSocketPath() {
  std::string socket = env_text("LXD_SOCKET");
  if (!socket.empty()) return socket;
  std::string dir = env_text("LXD_DIR");
  if (!dir.empty()) return dir + "/unix.socket";
  return "/var/lib/lxd/unix.socket";
}

LxdClient::LxdClient(std::string socket_path) : socket_path_(std::move(socket_path)) {}

LxdHttpReply LxdClient::RoundTrip(const LxdHttpRequest& request) {
  net::io_context io;
  local_stream stream(io);
  beast::error_code ec;

  http::request<http::string_body> req;
  http::verb verb = http::string_to_verb(request.method);
  // An unknown method is refused before any connection is made.
  if (verb == http::verb::unknown) throw NewError("unknown HTTP method %q", request.method);
  req.method(verb);
  req.target(request.target);
  req.version(11);
  // HTTP/1.1 requires a Host field, and over a Unix socket any name serves. Caller headers are set
  // afterwards, so they replace defaults of the same name.
  req.set(http::field::host, "lxd");
  req.set(http::field::user_agent, "vo-didize");
  for (const auto& [name, value] : request.headers) req.set(name, value);
  // A POST, PUT or PATCH gets a body even when it is empty, so prepare_payload sends
  // Content-Length: 0. A bodyless GET sends no length at all.
  if (!request.body.empty() || verb == http::verb::post || verb == http::verb::put || verb == http::verb::patch) {
    if (!request.content_type.empty()) req.set(http::field::content_type, request.content_type);
    req.body() = request.body;
    req.prepare_payload();
  }

  // A daemon that cannot be dialled, or that takes the connection and does
  // not answer in time (stopped, not gone), cannot be reached; any other
  // failure is this exchange's own.
  auto fail = [&](const char* step) {
    std::string text = transport_error(socket_path_, step, ec);
    // Only dial failures and timeouts mark the daemon unreached; a failed write or a malformed
    // reply means the daemon was there. With a 60 s limit, a read timeout raises "LXD did not
    // answer within 60 s (read unix PATH: ...)".
    bool unreached = std::string_view(step) == "dial" || ec == beast::error::timeout;
    if (ec == beast::error::timeout) {
      text = Format("LXD did not answer within %d s (%s)", static_cast<int>(request.timeout.count()), text);
    }
    if (unreached) note_reached(false, text);
    throw NewError("%s", text);
  };

  // Each step gets the full limit afresh, so one exchange can take up to three times
  // request.timeout.
  stream.expires_after(request.timeout);
  stream.async_connect(net::local::stream_protocol::endpoint(socket_path_), [&](beast::error_code e) { ec = e; });
  run_until_done(io);
  if (ec) fail("dial");

  stream.expires_after(request.timeout);
  http::async_write(stream, req, [&](beast::error_code e, size_t) { ec = e; });
  run_until_done(io);
  if (ec) fail("write");

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A larger body fails the read, which raises as a "read" error without marking the daemon
  // unreached.
  parser.body_limit(kMaxReplyBody);
  stream.expires_after(request.timeout);
  http::async_read(stream, buffer, parser, [&](beast::error_code e, size_t) { ec = e; });
  run_until_done(io);
  if (ec) fail("read");
  // The daemon counts as reached only after a complete reply has been read.
  note_reached(true, "");

  beast::error_code ignored;
  // Shutdown errors are ignored, because the reply is already complete.
  stream.socket().shutdown(net::local::stream_protocol::socket::shutdown_both, ignored);

  auto& res = parser.get();
  LxdHttpReply reply;
  reply.status = static_cast<int>(res.result_int());
  for (const auto& field : res) {
    // Names are lowered so that lookups need not match LXD's case; a repeated field keeps its last
    // value.
    reply.headers[LowerAscii(std::string(field.name_string()))] = std::string(field.value());
  }
  reply.body = std::move(res.body());
  return reply;
}

void LxdClient::note_reached(bool reached, const std::string& error) {
  // exchange stores the new value and returns the old one atomically, so among concurrent callers
  // exactly one logs each change, and repeating the current state logs nothing.
  if (reached_.exchange(reached) == reached) return;
  if (reached) {
    log::Info(ordered_json{{"socket", socket_path_}}, "LXD can be reached again");
  } else {
    log::Warn(ordered_json{{"socket", socket_path_}, {"error", error}}, "LXD cannot be reached");
  }
}

LxdResponse LxdClient::Query(const std::string& method, const std::string& target, const json* body,
                             std::chrono::seconds limit) {
  LxdHttpRequest request;
  request.method = method;
  request.target = target;
  request.timeout = limit;
  if (body) {
    request.body = body->dump();
    request.content_type = "application/json";
  }
  LxdHttpReply reply = RoundTrip(request);

  // Parsing with exceptions off yields a discarded value for text that is not JSON, which becomes
  // the error naming the method, the target and the HTTP status.
  json envelope = json::parse(reply.body, nullptr, false);
  if (envelope.is_discarded() || !envelope.is_object()) {
    throw NewError("failed to parse LXD reply to %s %s (HTTP %d)", method, target, reply.status);
  }
  std::string type = envelope.value("type", "");
  if (type == "error") {
    std::string text = envelope.value("error", "");
    // With no error text, LXD's error_code is used, or the HTTP status when that field is absent:
    // a 404 with neither gives "LXD error 404".
    if (text.empty()) text = Format("LXD error %d", envelope.value("error_code", reply.status));
    throw NewError("%s", text);
  }
  if (type != "sync" && type != "async") {
    throw NewError("unexpected LXD reply type %q to %s %s", type, method, target);
  }
  LxdResponse response;
  response.type = type;
  // Missing fields default to 0, "" and null rather than raising.
  response.status_code = envelope.value("status_code", 0);
  response.operation = envelope.value("operation", "");
  response.metadata = envelope.contains("metadata") ? envelope["metadata"] : json();
  return response;
}

json LxdClient::Get(const std::string& target, std::chrono::seconds limit) {
  LxdResponse response = Query("GET", target, nullptr, limit);
  // Only "sync" is accepted, so an operation started by a GET raises instead of being returned.
  if (response.type != "sync") throw NewError("unexpected async reply to GET %s", target);
  return response.metadata;
}

LxdOperation LxdClient::decode_operation(const json& metadata) {
  // Fields missing from the object default to empty strings and 0.
  if (!metadata.is_object()) throw NewError("LXD operation without metadata");
  LxdOperation op;
  op.id = metadata.value("id", "");
  op.status = metadata.value("status", "");
  op.status_code = metadata.value("status_code", 0);
  op.err = metadata.value("err", "");
  if (metadata.contains("metadata")) op.metadata = metadata["metadata"];
  if (metadata.contains("resources")) op.resources = metadata["resources"];
  return op;
}

namespace {

// "/1.0/operations/UUID" or "UUID" -> the operation's path.
std::string operation_path(const std::string& operation) {
  // A full operation path is used as given. A bare identifier is escaped and prefixed, so "abc"
  // becomes "/1.0/operations/abc".
  if (operation.rfind("/1.0/operations/", 0) == 0) return operation;
  return "/1.0/operations/" + LxdClient::EscapeSegment(operation);
}

}  // namespace

LxdOperation LxdClient::WaitOperation(const std::string& operation, int timeout_seconds) {
  LxdHttpRequest request;
  request.target = operation_path(operation) + "/wait?timeout=" + std::to_string(timeout_seconds);
  // LXD holds the reply until the operation ends: the exchange may take as
  // long as LXD's own limit, plus a margin.
  request.timeout = timeout_seconds < 0 ? std::chrono::hours(24 * 365) : std::chrono::seconds(timeout_seconds + 30);
  LxdHttpReply reply = RoundTrip(request);
  json envelope = json::parse(reply.body, nullptr, false);
  if (envelope.is_discarded() || !envelope.is_object()) {
    throw NewError("failed to parse LXD reply to waiting for %s (HTTP %d)", operation, reply.status);
  }
  if (envelope.value("type", "") == "error") throw NewError("%s", envelope.value("error", "LXD error"));
  LxdOperation op = decode_operation(envelope.value("metadata", json()));
  // LXD's err text is raised first. A status_code of 401 with no text raises "operation
  // cancelled"; every other status is returned as it is.
  if (!op.err.empty()) throw NewError("%s", op.err);
  if (op.status_code == 401) throw NewError("operation cancelled");
  return op;
}

LxdOperation LxdClient::GetOperation(const std::string& operation) {
  return decode_operation(Get(operation_path(operation)));
}

net::local::stream_protocol::socket LxdClient::Connect(net::io_context& io) {
  net::local::stream_protocol::socket socket(io);
  beast::error_code ec;
  // Connects synchronously with no time limit. Only a failure updates reached_; a success leaves
  // it as it was.
  socket.connect(net::local::stream_protocol::endpoint(socket_path_), ec);
  if (ec) {
    std::string text = transport_error(socket_path_, "dial", ec);
    note_reached(false, text);
    throw NewError("%s", text);
  }
  return socket;
}

json LxdClient::GetServer(std::chrono::seconds limit) { return Get("/1.0", limit); }

std::vector<std::string> LxdClient::GetInstanceNames() {
  // Containers only, as the adapter keeps tenants in system containers.
  json urls = Get("/1.0/instances?instance-type=container");
  std::vector<std::string> names;
  if (!urls.is_array()) return names;
  for (const auto& url : urls) {
    if (!url.is_string()) continue;
    std::string text = url.get<std::string>();
    // Entries that are not strings, or that lie outside the instances prefix, are skipped. A query
    // part is cut off and the name is unescaped, so "/1.0/instances/my%20box" gives "my box".
    if (text.rfind(kInstancesPrefix, 0) != 0) continue;
    std::string name = text.substr(sizeof(kInstancesPrefix) - 1);
    if (auto q = name.find('?'); q != std::string::npos) name.resize(q);
    names.push_back(UnescapeSegment(name));
  }
  return names;
}

json LxdClient::GetInstance(const std::string& name) { return Get(InstancePath(name)); }

json LxdClient::GetInstanceState(const std::string& name) { return Get(InstancePath(name) + "/state"); }

json LxdClient::GetImages(std::chrono::seconds limit) { return Get("/1.0/images?recursion=1", limit); }

json LxdClient::GetStoragePool(const std::string& name, std::chrono::seconds limit) {
  return Get("/1.0/storage-pools/" + EscapeSegment(name), limit);
}

void LxdClient::PushFile(const std::string& name, const std::string& path, const std::string& content, int uid, int gid,
                         unsigned mode) {
  char octal[16];
  // Masking with 07777 keeps the permission and special bits, so a stat mode of 0100644 is sent as
  // "0644".
  std::snprintf(octal, sizeof octal, "%04o", mode & 07777);
  LxdHttpRequest request;
  request.method = "POST";
  // The path goes into the query escaped like a segment, so "/etc/hosts" is sent as
  // "%2Fetc%2Fhosts".
  request.target = InstancePath(name) + "/files?path=" + EscapeSegment(path);
  request.headers = {{"X-LXD-uid", std::to_string(uid)},
                     {"X-LXD-gid", std::to_string(gid)},
                     {"X-LXD-mode", octal},
                     {"X-LXD-type", "file"},
                     {"X-LXD-write", "overwrite"}};
  request.body = content;
  request.content_type = "application/octet-stream";
  LxdHttpReply reply = RoundTrip(request);
  json envelope = json::parse(reply.body, nullptr, false);
  if (envelope.is_discarded() || !envelope.is_object()) {
    throw NewError("failed to parse LXD reply to pushing %s (HTTP %d)", path, reply.status);
  }
  // Only HTTP 200 counts as written. Any other status raises with LXD's error text, or with "LXD
  // error N" when the envelope carries none.
  if (envelope.value("type", "") == "error" || reply.status != 200) {
    std::string text = envelope.value("error", "");
    throw NewError("%s", text.empty() ? Format("LXD error %d", reply.status) : text);
  }
}

std::string LxdClient::InstancePath(const std::string& name) { return kInstancesPrefix + EscapeSegment(name); }

std::string LxdClient::EscapeSegment(const std::string& segment) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    // isalnum gets an unsigned char; in the C locale it accepts ASCII letters and digits only.
    // Every other byte, including each byte of a UTF-8 character, becomes %XX in upper-case hex,
    // so "my box" gives "my%20box".
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  // "." and ".." are path steps, not names.
  if (out == "." || out == "..") {
    std::string escaped;
    // Each dot becomes "%2E", so ".." is sent as "%2E%2E".
    for (size_t i = 0; i < out.size(); ++i) escaped += "%2E";
    return escaped;
  }
  return out;
}

std::string LxdClient::UnescapeSegment(const std::string& segment) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < segment.size(); ++i) {
    // A '%' needs two characters after it, so "%4" at the end, or "%zz", is kept as it stands. Hex
    // digits of either case decode, so "a%2fb" gives "a/b".
    if (segment[i] == '%' && i + 2 < segment.size()) {
      int hi = hex(segment[i + 1]), lo = hex(segment[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += segment[i];
  }
  return out;
}

}  // namespace vo
