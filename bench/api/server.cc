// The real integration API for the benchmark: the hub with the API's action
// table installed, on a fresh store holding `TENANTS` tenants (recorded the
// way the container scan records them, each with one DID route) and the
// System Owner "bench" (password "Bench-pass-1") to log in with.
//
//   api_bench_server ADDRESS DATABASE TENANTS
//       serves; prints "ready"
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "api/api.h"
#include "core/log.h"
#include "local/local_apache.h"
#include "local/local_fs.h"
#include "local/local_shell.h"
#include "local/local_system.h"
#include "server/sessions.h"
#include "server/ws.h"
#include "store/containers.h"
#include "store/did_routes.h"
#include "store/init.h"
#include "store/users.h"

using namespace vo;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: api_bench_server ADDRESS DATABASE TENANTS\n");
    return 2;
  }
  try {
    // The login and audit records go nowhere.
    log::SetStructuredOutput(std::fopen("/dev/null", "w"));
    shell = new LocalShell;
    fs = new LocalFS;
    apache = new LocalApache;
    host_system = new LocalSystem;
    Init(argv[2]);
    User user;
    user.role = 1;
    user.username = "bench";
    user.displayname = "Bench";
    CreateUser(user, "Bench-pass-1");
    std::vector<DIDRoute> routes;
    for (int i = 0, n = std::atoi(argv[3]); i < n; ++i) {
      std::string name = "bench" + std::to_string(i);
      std::string id = CreateContainerFromScan(name, name, "QZ-" + std::to_string(i), "running", 1, 1, 5, "1.0", 10,
                                               "10.199.0." + std::to_string(2 + i % 250));
      routes.push_back(DIDRoute{id, "00" + std::to_string(1000 + i) + "*"});
    }
    SetDIDRoutes(routes);
    InstallSessions();
    InstallApi(actions());
    hub().Open(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "api_bench_server: %s\n", e.what());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
