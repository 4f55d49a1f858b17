// RunExec: one command inside a container through LXD's exec API.
//
// The command starts as a background operation whose standard streams and
// control channel are websockets on the daemon's Unix socket: standard input
// is closed as soon as it is connected, standard output and standard error are
// drained side by side, each keeping at most `cap` bytes and reading and
// dropping the rest so the command never blocks on a full stream. After the
// operation has ended, streams that are still open get a short grace and are
// then closed.
//
// Thread-safe: each call has its own connections and its own io thread, which
// ends before it returns. Never raises; the stage that failed says which of
// the caller's messages applies.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "local/lxd_client.h"

namespace vo {

struct LxdExecOutcome {
  enum class Stage {
    kNone,     // the operation ended and was read
    kRequest,  // the exec request or a websocket failed
    kWait,     // waiting for the operation failed (its own failure included)
  };
  Stage failed = Stage::kNone;
  std::string error;       // the failure's text
  LxdOperation operation;  // the ended operation (status code, metadata)
  std::string out;         // standard output, at most `cap` bytes
  std::string err;         // standard error, at most `cap` bytes
};

struct LxdExecLimits {
  size_t cap = 5242880;  // bytes kept per stream
  // How long streams may stay open once the operation has ended.
  std::chrono::milliseconds grace{10000};
  // Connecting and upgrading each websocket.
  std::chrono::seconds connect_timeout{60};
};

LxdExecOutcome RunExec(LxdClient& client, const std::string& name, const std::vector<std::string>& command,
                       const LxdExecLimits& limits = {});

}  // namespace vo
