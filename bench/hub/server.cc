// The hub for the benchmark: listens on the address given, answers the
// console action "ping" with the success reply, and leaves the integration API
// at its built-in "Invalid request" reply (a small static JSON body). With a
// database file it also serves real work from that store: the console's
// logins ("authenticate", with the user "bench" and the password "Bench-pass-1"
// made here) and "bench-settings", an action that exists only in this program
// and runs one store read (the settings) before its success reply.
//
//   hub_bench_server ADDRESS [DATABASE]
//       serves; prints "ready"
//   hub_bench_server --direct settings|login DATABASE THREADS SECONDS
//       the store's own rate of the same work, called from THREADS plain
//       threads without any network; prints operations per second
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "auth/login.h"
#include "bench/bench_store.h"
#include "bench/timing.h"
#include "console/login.h"
#include "server/hub.h"
#include "server/sessions.h"
#include "server/unlisted_actions.h"
#include "store/settings.h"
#include "tests/drivers/driver_support.h"

using namespace vo;
using namespace vo::bench;

namespace {

int direct(const std::string& work, const std::string& file, int threads, double seconds) {
  open_bench_store(file);
  std::atomic<int> failures{0};
  auto worker = [&](int, const std::atomic<bool>& stop, std::atomic<long>& done) {
    while (!stop.load(std::memory_order_relaxed)) {
      if (work == "settings") {
        (void)ListSettings();
      } else if (!LoginUser(kBenchUser, kBenchPassword, "127.0.0.1")) {
        ++failures;
      }
      done.fetch_add(1, std::memory_order_relaxed);
    }
  };
  std::printf("%.0f\n", measured_rate(threads, std::chrono::milliseconds(300), seconds, worker));
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--direct") == 0) {
    return direct(argv[2], argv[3], std::atoi(argv[4]), std::atof(argv[5]));
  }
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: hub_bench_server ADDRESS [DATABASE]\n");
    return 2;
  }
  RegisterConsoleAction("ping", [](Request& request) { request.ReplyWithSuccess(); });
  bool up = drivers::started("hub_bench_server", [&] {
    if (argc == 3) {
      open_bench_store(argv[2]);
      InstallSessions();
      RegisterLoginActions();
      RegisterUnlistedConsoleAction("bench-settings", [](Request& request) {
        (void)ListSettings();
        request.ReplyWithSuccess();
      });
    }
    hub().Open(argv[1]);
  });
  if (!up) return 1;
  drivers::serve_until_killed();
}
