// Shell: runs host programs and captures what they print.
//
// Thread-safe: the local implementation is stateless; call from any thread.
// Every operation looks the program up on the search path and starts it
// directly with the arguments as given (never through a command interpreter),
// and waits for it without a time limit. Raises or returns: every operation
// returns its failure, a program that cannot be found included, as the
// ShellError (callers branch on its exit code and standard error) and never
// raises; that shape is part of the interface's contract and stays.
// With the debug flag each run first writes the debug line "exec PROGRAM ARGS".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace vo {

// A failed host command. Its text (what()) is the underlying error alone:
// "exit status N", "signal: NAME", or why the program could not start; a
// failed system call (starting or waiting for the program) keeps its errno.
class ShellError : public WrappedError {
 public:
  ShellError(std::string err, int exit_code, std::string stderr_text, int errno_value = 0)
      : WrappedError(std::move(err), "shell.cc", 0, errno_value),
        exit_code_(exit_code),
        stderr_(std::move(stderr_text)) {}
  // 0-255 when the program exited, -1 when a signal ended it, 0 when it never started.
  int ExitCode() const { return exit_code_; }
  // Everything the program wrote to standard error.
  const std::string& Stderr() const { return stderr_; }

 private:
  int exit_code_;
  std::string stderr_;
};

using ShellResult = std::optional<ShellError>;  // empty: exit status 0
using Args = std::vector<std::string>;

class Shell {
 public:
  virtual ~Shell() = default;
  // Both outputs, in their order of arrival, in the result; standard error also
  // in the error. The bytes gathered so far are returned also on failure.
  virtual std::pair<std::string, ShellResult> Combined(const std::optional<std::string>& stdin_data,
                                                       const std::string& program, const Args& args) = 0;
  // Standard output discarded; standard error in the error.
  virtual ShellResult Exec(const std::optional<std::string>& stdin_data, const std::string& program,
                           const Args& args) = 0;
  // Standard output in the result; standard error in the error only.
  virtual std::pair<std::string, ShellResult> Output(const std::optional<std::string>& stdin_data,
                                                     const std::string& program, const Args& args) = 0;
};

// Forwards every operation to another adapter: a test derives from it and
// overrides the one operation it wants to fail or observe, keeping the rest real.
class ShellWrapper : public Shell {
 public:
  explicit ShellWrapper(Shell* target) : target_(target) {}
  Shell* target() const { return target_; }

  std::pair<std::string, ShellResult> Combined(const std::optional<std::string>& stdin_data, const std::string& program,
                                               const Args& args) override {
    return target_->Combined(stdin_data, program, args);
  }
  ShellResult Exec(const std::optional<std::string>& stdin_data, const std::string& program,
                   const Args& args) override {
    return target_->Exec(stdin_data, program, args);
  }
  std::pair<std::string, ShellResult> Output(const std::optional<std::string>& stdin_data, const std::string& program,
                                             const Args& args) override {
    return target_->Output(stdin_data, program, args);
  }

 private:
  Shell* target_;
};

// The process-wide shell; set at start-up (tests swap in fakes).
extern Shell* shell;

}  // namespace vo
