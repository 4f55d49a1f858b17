// What the test drivers and the benchmark servers share: the JSON members of
// a driver's result ("error", and a failed command's "exit_code" and
// "stderr"), and the way a serving program starts (its listeners opened or
// its failure reported, then "ready" on standard output).
#pragma once

#include <chrono>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/error.h"
#include "host/shell.h"

namespace vo::drivers {

using ojson = nlohmann::ordered_json;

// An error as a JSON value: its text, or null for none.
inline ojson error_json(const Error& e) { return e ? ojson(e->message()) : ojson(); }

// Runs `operation`; what it raises goes into `out` as "error" with its text,
// and for a failed command also "exit_code" and "stderr".
template <class Operation>
void run_reporting(ojson& out, Operation&& operation) {
  try {
    operation();
  } catch (const ShellError& e) {
    out["error"] = e.what();
    out["exit_code"] = e.ExitCode();
    out["stderr"] = e.Stderr();
  } catch (const std::exception& e) {
    out["error"] = e.what();
  }
}

// Runs `start` (the set-up that opens the listeners); false, with
// "PROGRAM: TEXT" on standard error, when it raised.
template <class Start>
bool started(const char* program, Start&& start) {
  try {
    start();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return false;
  }
}

// Prints "ready" and leaves the listeners serving until the process is killed.
[[noreturn]] inline void serve_until_killed() {
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace vo::drivers
