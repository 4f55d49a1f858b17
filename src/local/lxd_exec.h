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
// The command has a time limit. Past it, the command is sent SIGKILL through
// the control channel (LXD 5.0 cannot cancel an exec operation: a DELETE
// answers "This operation can't be cancelled"), given a moment to end, and
// every websocket is closed at once, whether LXD's operation ended or not: a
// process that the command started and that still holds its streams keeps
// that operation running inside LXD (the signal reaches only the command
// itself), but nothing of it keeps a thread or a descriptor of this process.
//
// Thread-safe: each call has its own connections and its own io thread, which
// ends before it returns. Never raises; the stage that failed says which of
// the caller's messages applies.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "host/lxc.h"
#include "local/lxd_client.h"

namespace vo {

struct LxdExecOutcome {
  enum class Stage {
    kNone,     // the operation ended and was read
    kRequest,  // the exec request or a websocket failed
    kWait,     // waiting for the operation failed (its own failure included)
    kTimeout,  // the command ran past its time limit and was ended
  };
  Stage failed = Stage::kNone;
  std::string error;       // the failure's text
  LxdOperation operation;  // the ended operation (status code, metadata)
  // Standard output and standard error, at most `cap` bytes each; on a time-out
  // what the command wrote before it was ended.
  std::string out;
  std::string err;
};

struct LxdExecLimits {
  size_t cap = 5242880;  // bytes kept per stream
  // How long streams may stay open once the operation has ended.
  std::chrono::milliseconds grace{10000};
  // Connecting and upgrading each websocket.
  std::chrono::seconds connect_timeout{60};
  // How long the command may run, from the exec request.
  std::chrono::milliseconds run_time{kTenantCommandTime};
  // How long an ended command's operation is waited for after the signal.
  std::chrono::seconds kill_grace{2};
};

LxdExecOutcome RunExec(LxdClient& client, const std::string& name, const std::vector<std::string>& command,
                       const LxdExecLimits& limits = {});

}  // namespace vo
