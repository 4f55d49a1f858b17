// The hub alone for the benchmark: listens on the address given, answers the
// console action "ping" with the success reply, and leaves the integration API
// at its built-in "Invalid request" reply (a small static JSON body).
//
//   hub_bench_server ADDRESS
#include <chrono>
#include <cstdio>
#include <thread>

#include "server/ws.h"

using namespace vo;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hub_bench_server ADDRESS\n");
    return 2;
  }
  RegisterConsoleAction("ping", [](Request& request) -> Error {
    request.ReplyWithSuccess();
    return {};
  });
  try {
    hub().Open(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hub_bench_server: %s\n", e.what());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
