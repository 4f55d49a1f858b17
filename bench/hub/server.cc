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
#include <thread>
#include <vector>

#include "auth/actions.h"
#include "auth/login.h"
#include "core/log.h"
#include "local/local_apache.h"
#include "local/local_fs.h"
#include "local/local_shell.h"
#include "local/local_system.h"
#include "server/sessions.h"
#include "server/unlisted_actions.h"
#include "server/ws.h"
#include "store/init.h"
#include "store/settings.h"
#include "store/users.h"

using namespace vo;

namespace {

constexpr const char* bench_user = "bench";
constexpr const char* bench_password = "Bench-pass-1";

// The login records go nowhere, in both modes alike.
void open_store(const std::string& file) {
  log::SetStructuredOutput(std::fopen("/dev/null", "w"));
  if (!shell) shell = new LocalShell;
  if (!fs) fs = new LocalFS;
  if (!apache) apache = new LocalApache;
  if (!host_system) host_system = new LocalSystem;
  Init(file);
  if (!UserWithUsername(bench_user)) {
    User user;
    user.role = 1;
    user.username = bench_user;
    user.displayname = "Bench";
    CreateUser(user, bench_password);
  }
}

int direct(const std::string& work, const std::string& file, int threads, double seconds) {
  open_store(file);
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (work == "settings") {
          (void)ListSettings();
        } else if (!LoginUser(bench_user, bench_password, "127.0.0.1")) {
          ++failures;
        }
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long start = done.load();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  long end = done.load();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop = true;
  for (auto& t : pool) t.join();
  std::printf("%.0f\n", (end - start) / elapsed);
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
  RegisterConsoleAction("ping", [](Request& request) -> Error {
    request.ReplyWithSuccess();
    return {};
  });
  try {
    if (argc == 3) {
      open_store(argv[2]);
      InstallSessions();
      RegisterAuthActions();
      RegisterUnlistedConsoleAction("bench-settings", [](Request& request) -> Error {
        (void)ListSettings();
        request.ReplyWithSuccess();
        return {};
      });
    }
    hub().Open(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hub_bench_server: %s\n", e.what());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
