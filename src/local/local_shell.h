// LocalShell: the host's own programs, started with fork and exec.
//
// Stateless and thread-safe (see host/shell.h for the promises). The child gets
// standard input from a pipe (or /dev/null when there is no input), its outputs
// on pipes (standard output on /dev/null for Exec), every signal at its default
// disposition with an empty signal mask, and no other descriptor of this
// process. Standard input is fed while both outputs are drained, so a large
// input to a program that writes much never deadlocks. Combined keeps at most
// the first 5 MiB (5242880 bytes) of each of its two captures and reads and
// drops the rest, so that a program whose output someone else chooses cannot
// grow this process. Each run reaps its own
// child, so SIGCHLD must not be ignored in this process.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

#include "host/shell.h"

namespace vo {

class LocalShell : public Shell {
 public:
  std::pair<std::string, ShellResult> Combined(const std::optional<std::string>& stdin_data, const std::string& program,
                                               const Args& args) override;
  ShellResult Exec(const std::optional<std::string>& stdin_data, const std::string& program, const Args& args) override;
  std::pair<std::string, ShellResult> Output(const std::optional<std::string>& stdin_data, const std::string& program,
                                             const Args& args) override;
};

// The building blocks LocalShell runs on, shared with the adapters that keep a
// host process running (the packet captures).

// How a child's standard streams are connected: a pipe to this process, or /dev/null.
struct SpawnOptions {
  bool stdin_pipe = false;
  bool stdout_pipe = false;
  bool stderr_pipe = false;
  // The child's file-creation mask; the parent's when absent.
  std::optional<mode_t> umask;
};

// A started child and this process's ends of its pipes (-1 where there is none).
// The descriptors are close-on-exec; the owner closes them.
struct ChildProcess {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Looks `program` up on the search path (a name with a "/" is taken as it is)
// and starts it with `args`. Raises the ShellError, with exit code 0 and no
// standard error, that says why it could not start: not found, not
// executable, no pipe or process (LocalShell returns it, as its runs do).
ChildProcess StartProcess(const std::string& program, const Args& args, const SpawnOptions& options);

// Waits for the child to end (retrying on interruption). Empty for exit status
// 0; otherwise "exit status N" with N, "signal: NAME" with -1, or the wait's own
// failure with 0. `stderr_text` goes into the error. Returned, as the runs of
// the Shell return theirs: callers branch on the exit code.
ShellResult WaitProcess(pid_t pid, std::string stderr_text = {});

}  // namespace vo
