// LxdClient: LXD's REST API over the daemon's local Unix socket.
//
// Thread-safe: every request opens its own connection to the socket (LXD
// serves each one on its own), so one client serves any number of threads and
// holds no lock. Every exchange has a time limit; a connection that cannot be
// made, a reply that is not LXD's JSON, and LXD's error envelope raise a
// WrappedError (for an error envelope LXD's own "error" text, as LXD's client
// shows it). Names put into a path are escaped here, so a caller's text never
// changes which resource is asked for.
//
// Three layers, each usable on its own:
//   RoundTrip   one HTTP exchange (tests override it to play LXD's part);
//   Query       the envelope: "sync" gives its metadata, "async" its operation,
//               "error" raises;
//   Get...      the resources the adapter reads.
// Operations (creating, renaming, exec, file push) are started with Query and
// followed with WaitOperation; exec's websockets and file transfers use
// Connect and RoundTrip with their own headers and bodies.
#pragma once

// Boost.Asio's fences draw GCC's -Wtsan in the thread-sanitised build;
// ThreadSanitizer sees Asio's synchronisation through its mutexes anyway.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace vo {

using json = nlohmann::json;

// The time an exchange with LXD may take: the default, for task bodies, and
// the short one of the reads made on a request's own thread (the image list,
// the storage pool, the probe of the connection), whose clients would give up
// before a hung daemon's exchange ended.
constexpr std::chrono::seconds kLxdExchangeLimit{60};
constexpr std::chrono::seconds kLxdRequestReadLimit{10};

// One HTTP request to LXD. `target` is the escaped path with any query.
struct LxdHttpRequest {
  std::string method = "GET";
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // added to the defaults
  std::string body;
  std::string content_type;  // set when there is a body
  std::chrono::seconds timeout = kLxdExchangeLimit;
};

struct LxdHttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // field names in lower case
  std::string body;
};

// A reply's envelope after it was read and checked.
struct LxdResponse {
  std::string type;       // "sync" or "async"
  int status_code = 0;    // LXD's code: 200 success, 100 operation created
  std::string operation;  // "/1.0/operations/UUID" for "async"
  json metadata;          // the resource, or the operation for "async"
};

// A background operation as LXD reports it.
struct LxdOperation {
  std::string id;
  std::string status;   // "Running", "Success", "Failure", "Cancelled"
  int status_code = 0;  // 200 success, 400 failure, 401 cancelled, 103 running ...
  std::string err;      // LXD's failure text; empty on success
  json metadata;        // the operation's own metadata (exec: "return", "fds", "output")
  json resources;
};

class LxdClient {
 public:
  // The socket as LXD's own client finds it: $LXD_SOCKET, else
  // $LXD_DIR/unix.socket, else /var/lib/lxd/unix.socket.
  static std::string DefaultSocketPath();

  explicit LxdClient(std::string socket_path);
  virtual ~LxdClient() = default;
  LxdClient(const LxdClient&) = delete;
  LxdClient& operator=(const LxdClient&) = delete;

  const std::string& socket_path() const { return socket_path_; }

  // One exchange on a fresh connection. Raises when the socket cannot be
  // reached, the time limit passes ("LXD did not answer within N s") or the
  // reply is not HTTP. Any HTTP status is returned as it is.
  virtual LxdHttpReply RoundTrip(const LxdHttpRequest& request);

  // Whether the daemon answered the last exchange that could tell: false once
  // one could not dial it or got no answer in time, true again once one is
  // answered. A new client counts as reached until an exchange says
  // otherwise. Each change to false is one WARN record ("LXD cannot be
  // reached"), each change back one INFO record ("LXD can be reached again").
  bool Reached() const { return reached_.load(); }

  // A request with an optional JSON body, its envelope read. An "error"
  // envelope raises LXD's text; "sync" and "async" are returned.
  LxdResponse Query(const std::string& method, const std::string& target, const json* body = nullptr,
                    std::chrono::seconds limit = kLxdExchangeLimit);
  // A sync GET: its metadata.
  json Get(const std::string& target, std::chrono::seconds limit = kLxdExchangeLimit);

  // Waits until the operation ends (GET .../wait), at most `timeout_seconds`
  // on LXD's side (-1: as long as it runs). Raises the operation's own error
  // text when it failed or was cancelled; returns it otherwise.
  LxdOperation WaitOperation(const std::string& operation, int timeout_seconds = -1);
  // Reads an operation without waiting.
  LxdOperation GetOperation(const std::string& operation);

  // A connected stream to the daemon, for protocols that take the connection
  // over after the request (websockets). Raises when it cannot connect.
  boost::asio::local::stream_protocol::socket Connect(boost::asio::io_context& io);

  // The resources the adapter reads.
  json GetServer(std::chrono::seconds limit = kLxdExchangeLimit);  // /1.0
  std::vector<std::string> GetInstanceNames();                     // containers, in LXD's order
  json GetInstance(const std::string& name);                       // /1.0/instances/NAME
  json GetInstanceState(const std::string& name);                  // /1.0/instances/NAME/state
  json GetImages(std::chrono::seconds limit = kLxdExchangeLimit);  // every image, in full
  // /1.0/storage-pools/NAME
  json GetStoragePool(const std::string& name, std::chrono::seconds limit = kLxdExchangeLimit);

  // Writes a regular file inside the instance (POST .../files?path=PATH).
  // A new file gets the owner, group and mode given; the daemon keeps the
  // owner and mode of a file that exists and replaces its content.
  void PushFile(const std::string& name, const std::string& path, const std::string& content, int uid, int gid,
                unsigned mode);

  // "/1.0/instances/" + the escaped name, for building targets.
  static std::string InstancePath(const std::string& name);
  // Percent-escapes a path segment (everything but letters, digits and "-._~").
  static std::string EscapeSegment(const std::string& segment);
  static std::string UnescapeSegment(const std::string& segment);

 private:
  static LxdOperation decode_operation(const json& metadata);
  // Records what an exchange told of the daemon (see Reached).
  void note_reached(bool reached, const std::string& error);
  std::string socket_path_;
  std::atomic<bool> reached_{true};
};

}  // namespace vo
