#include "local/lxd_exec.h"

// Boost.Asio's fences draw GCC's -Wtsan in the thread-sanitised build.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <string_view>
#include <thread>

#include "core/duration.h"

namespace vo {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using local_stream = beast::basic_stream<net::local::stream_protocol>;

// The control channel's message that has LXD send the command SIGKILL.
constexpr std::string_view kKillMessage = R"({"command":"signal","signal":9})";

// One of the operation's websockets. Output channels copy what they read into
// their sink up to the cap; the others read only to answer the daemon's
// control frames and to notice the close.
struct Channel {
  Channel(net::io_context& io, std::string fd_name, std::string* out) : ws(io), fd(std::move(fd_name)), sink(out) {}
  websocket::stream<local_stream> ws;
  std::string fd;
  std::string* sink;
  std::array<char, 65536> buffer{};
  beast::error_code failure;
  bool reading = false;
};

class ExecSession {
 public:
  ExecSession(const LxdExecLimits& limits, LxdExecOutcome& outcome) : limits_(limits), outcome_(outcome), grace_(io_) {}

  // Connects and upgrades every channel; the first failure's text, or "".
  std::string connect(const std::string& socket_path, const std::string& operation, const json& fds) {
    struct Want {
      const char* fd;
      std::string* sink;
    };
    // The control channel first: the daemon starts the command once the
    // three standard streams are connected.
    for (Want w : {Want{"control", nullptr}, Want{"0", nullptr}, Want{"1", &outcome_.out}, Want{"2", &outcome_.err}}) {
      auto it = fds.is_object() ? fds.find(w.fd) : fds.end();
      if (it == fds.end() || !it->is_string()) return Format("LXD gave no websocket for fd %s", w.fd);
      auto ch = std::make_unique<Channel>(io_, w.fd, w.sink);
      std::string target = operation + "/websocket?secret=" + LxdClient::EscapeSegment(it->get<std::string>());
      Channel* c = ch.get();
      c->ws.read_message_max(0);  // frames are read piecewise into a fixed buffer
      c->ws.next_layer().expires_after(limits_.connect_timeout);
      c->ws.next_layer().async_connect(
          net::local::stream_protocol::endpoint(socket_path), [c, target](beast::error_code ec) {
            if (ec) {
              c->failure = ec;
              return;
            }
            c->ws.async_handshake("lxd", target, [c](beast::error_code e) { c->failure = e; });
          });
      channels_.push_back(std::move(ch));
    }
    io_.run();
    io_.restart();
    for (auto& c : channels_) {
      if (c->failure) return Format("websocket for fd %s: %s", c->fd, c->failure.message());
      c->ws.next_layer().expires_never();
    }
    return "";
  }

  // Closes standard input, starts draining and hands the channels to the io thread.
  void start() {
    for (auto& c : channels_) {
      if (c->fd == "0") {
        c->ws.async_close(websocket::close_code::normal, [](beast::error_code) {});
        continue;
      }
      c->reading = true;
      if (c->sink) ++open_outputs_;
      read(*c);
    }
    worker_ = std::thread([this] { io_.run(); });
  }

  // The operation has ended (or waiting for it failed): what is still open
  // gets the grace, then everything is closed. Waits for the io thread.
  void finish() {
    net::post(io_, [this] {
      operation_ended_ = true;
      if (open_outputs_ == 0) {
        close_all();
        return;
      }
      grace_.expires_after(limits_.grace);
      grace_.async_wait([this](beast::error_code ec) {
        if (!ec) close_all();
      });
    });
    if (worker_.joinable()) worker_.join();
  }

  // The command ran past its time: SIGKILL through the control channel, which
  // LXD 5.0 forwards to the command also when it is not interactive.
  void kill_command() {
    net::post(io_, [this] {
      for (auto& c : channels_) {
        if (c->fd != "control" || !c->reading) continue;
        c->ws.text(true);
        c->ws.async_write(net::buffer(kKillMessage), [](beast::error_code, size_t) {});
      }
    });
  }

  // Closes every channel at once, whatever is still open, and waits for the
  // io thread.
  void close_now() {
    net::post(io_, [this] {
      operation_ended_ = true;
      close_all();
    });
    if (worker_.joinable()) worker_.join();
  }

  // Ends the channels without handing them to a thread (a failed connect).
  void abandon() {
    for (auto& c : channels_) {
      beast::error_code ignored;
      beast::get_lowest_layer(c->ws).socket().close(ignored);
    }
  }

 private:
  void read(Channel& c) {
    c.ws.async_read_some(net::buffer(c.buffer), [this, &c](beast::error_code ec, size_t n) {
      if (c.sink && n > 0) {
        size_t room = limits_.cap - std::min(limits_.cap, c.sink->size());
        c.sink->append(c.buffer.data(), std::min(n, room));
      }
      if (ec) {
        c.reading = false;
        if (c.sink && --open_outputs_ == 0 && operation_ended_) close_all();
        return;
      }
      read(c);
    });
  }

  void close_all() {
    grace_.cancel();
    for (auto& c : channels_) {
      beast::error_code ignored;
      beast::get_lowest_layer(c->ws).socket().close(ignored);
    }
  }

  const LxdExecLimits& limits_;
  LxdExecOutcome& outcome_;
  net::io_context io_;
  net::steady_timer grace_;
  std::vector<std::unique_ptr<Channel>> channels_;
  int open_outputs_ = 0;
  bool operation_ended_ = false;
  std::thread worker_;
};

}  // namespace

LxdExecOutcome RunExec(LxdClient& client, const std::string& name, const std::vector<std::string>& command,
                       const LxdExecLimits& limits) {
  LxdExecOutcome outcome;
  auto fail = [&](LxdExecOutcome::Stage stage, std::string text) {
    outcome.failed = stage;
    outcome.error = std::move(text);
    outcome.out.clear();
    outcome.err.clear();
    return outcome;
  };

  // No terminal, the daemon's default user, environment and working directory.
  json body = {{"command", command},   {"environment", json::object()}, {"wait-for-websocket", true},
               {"interactive", false}, {"record-output", false},        {"width", 0},
               {"height", 0}};
  LxdResponse started;
  Error request_error = AsError([&] {
    started = client.Query("POST", LxdClient::InstancePath(name) + "/exec", &body);
    if (started.type != "async" || started.operation.empty()) {
      throw NewError("LXD did not start an operation for the command");
    }
  });
  if (request_error) return fail(LxdExecOutcome::Stage::kRequest, request_error->message());

  json fds;
  if (started.metadata.is_object() && started.metadata.contains("metadata")) {
    const json& meta = started.metadata["metadata"];
    if (meta.is_object() && meta.contains("fds")) fds = meta["fds"];
  }

  ExecSession session(limits, outcome);
  std::string connect_error = session.connect(client.socket_path(), started.operation, fds);
  if (!connect_error.empty()) {
    session.abandon();
    return fail(LxdExecOutcome::Stage::kRequest, connect_error);
  }
  session.start();
  const auto deadline = std::chrono::steady_clock::now() + limits.run_time;
  bool ended = false;
  Error wait_error = AsError([&] {
    // LXD answers a wait when the operation ends or its timeout (whole
    // seconds) passes, with the operation still running (status code below 200).
    for (auto left = deadline - std::chrono::steady_clock::now(); left > left.zero();
         left = deadline - std::chrono::steady_clock::now()) {
      auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
      outcome.operation = client.WaitOperation(started.operation, static_cast<int>(seconds));
      if (outcome.operation.status_code >= 200) {
        ended = true;
        return;
      }
    }
  });
  if (wait_error) {
    session.finish();
    return fail(LxdExecOutcome::Stage::kWait, wait_error->message());
  }
  if (ended) {
    session.finish();
    return outcome;
  }
  // Past its time: the command is ended and the operation given a moment to
  // follow; whatever is still open is closed either way.
  session.kill_command();
  (void)AsError([&] { client.WaitOperation(started.operation, static_cast<int>(limits.kill_grace.count())); });
  session.close_now();
  outcome.failed = LxdExecOutcome::Stage::kTimeout;
  outcome.error = Format("the command did not end within %s and was ended", DurationText(limits.run_time));
  return outcome;
}

}  // namespace vo
