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
#include <vector>

#include "api/api.h"
#include "bench/bench_store.h"
#include "server/hub.h"
#include "server/sessions.h"
#include "store/did_routes.h"
#include "store/tenants.h"
#include "tests/drivers/driver_support.h"

using namespace vo;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: api_bench_server ADDRESS DATABASE TENANTS\n");
    return 2;
  }
  bool up = drivers::started("api_bench_server", [&] {
    bench::open_bench_store(argv[2]);
    std::vector<DIDRoute> routes;
    for (int i = 0, n = std::atoi(argv[3]); i < n; ++i) {
      std::string name = "bench" + std::to_string(i);
      std::string id = InsertScannedTenant(name, name, "QZ-" + std::to_string(i), "running", 1, 1, 5, "1.0", 10,
                                           "10.199.0." + std::to_string(2 + i % 250));
      routes.push_back(DIDRoute{id, "00" + std::to_string(1000 + i) + "*"});
    }
    SetDIDRoutes(routes);
    InstallSessions();
    InstallApi(tenant_operations());
    hub().Open(argv[1]);
  });
  if (!up) return 1;
  drivers::serve_until_killed();
}
