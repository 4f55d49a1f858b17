// One container scan of the tenants LXD runs, against the same LXD calls
// made directly (inside the sandbox: bench/scan/run).
//
//   scan_bench STORE_FILE REPEATS
//     adopts every container LXD reports into a fresh store (two scans), then
//     prints the median of REPEATS runs, in milliseconds, of:
//       scan             scan_containers() with nothing to change: the store's
//                        tenants, LXD's list, the facts read inside each
//                        running container, the comparisons;
//       direct           the same adapter calls (the list, then per running
//                        container its system name, serial, version, extension
//                        count, six usage metrics and the virtual agents'
//                        minutes, its address and limits) one after the other;
//       direct-parallel  the same calls from as many threads as the scan reads
//                        with (8);
//       one exec         one command inside each running container (`true`),
//                        from 8 threads: one exec round trip per tenant, the
//                        unit the scan's cost is counted in.
// The web front, firewall and SIP proxy are no-ops: a scan that finds nothing
// to change does not reach them.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/host_adapters.h"
#include "bench/timing.h"
#include "host/apache.h"
#include "host/firewall.h"
#include "host/kamailio.h"
#include "host/lxc.h"
#include "store/init.h"
#include "store/tenants.h"
#include "tenants/scan.h"

using namespace vo;
using vo::bench::median_ms;

namespace {

class QuietApache : public Apache {
 public:
  void Apply() override {}
  void EnableSite(const std::string&) override {}
  void GenerateAliasConfig(const std::string&) override {}
  void GenerateHostWhitelist(const std::optional<std::string>&) override {}
  void GenerateVirtualHost(const VirtualHost&) override {}
  bool HasSite(const std::string&) override { return false; }
  void RemoveSite(const std::string&) override {}
};

class QuietFirewall : public Firewall {
 public:
  void Apply(const FirewallRules&) override {}
  std::vector<IfaceInfo> GetInterfaces() override { return {}; }
};

class QuietKamailio : public Kamailio {
 public:
  void ApplyDID(bool, const DialPlan&) override {}
  void CreateDomain(const std::string&, const std::string&, const std::string&) override {}
  KamailioDomain GetDomain(const std::string& name) override {
    return {"", NewError("'%s' is not configured in Kamailio database", name)};
  }
  void RenameDomain(const std::string&, const std::string&, const std::string&) override {}
  std::vector<std::string> NamesOnAddress(const std::string&) override { return {}; }
  Error RemoveDomain(const std::string&) override { return std::nullopt; }
  void CreateDomainRows(const std::string&, const std::string&, const std::string&) override {}
  Error RemoveDomainRows(const std::string& name) override { return KamailioNotConfiguredError(name); }
  void ReloadRows() override {}
  // Only the stored tenants' rows, so that the scan sweeps nothing.
  std::vector<std::string> TenantNames() override {
    std::vector<std::string> names;
    for (const Tenant& c : ListTenants()) names.push_back(c.name);
    return names;
  }
  // Rows that route every stored tenant to its stored address, so that the
  // scan has nothing to make again.
  std::map<std::string, KamailioRows> GetRows(const std::vector<std::string>&) override {
    std::map<std::string, KamailioRows> rows;
    for (const Tenant& c : ListTenants()) {
      rows[c.name] = {
          "bench.test", {c.name, c.name + ".bench.test", c.ip4_address}, {"sip:" + c.ip4_address + ":5060"}};
    }
    return rows;
  }
};

const char* const kMetrics[] = {"supervision-users", "quastor-agents", "wallboard-count", "rooms",
                                "cloudphone",        "desktop"};

// Keeps the reads from being optimised away.
std::atomic<int64_t> read_total{0};

// What the scan asks of one running container, asked directly.
void read_directly(const LxdInstance& c) {
  int64_t sink = 0;
  sink += static_cast<int64_t>(lxc->SystemName(c.name).size());
  sink += static_cast<int64_t>(lxc->SerialNumber(c.name).size());
  sink += static_cast<int64_t>(lxc->VersionNumber(c.name).size());
  sink += lxc->Extensions(c.name);
  for (const char* m : kMetrics) sink += lxc->GetMetric(c.name, m);
  sink += lxc->GetVADurationMinutes(c.name);
  sink += static_cast<int64_t>(c.IP4Address().size() + c.CPULimit() + c.MemoryLimit() + c.DiskspaceLimit());
  read_total += sink;
}

std::vector<LxdInstance> running() {
  std::vector<LxdInstance> all = lxc->Instances();
  std::erase_if(all, [](const LxdInstance& c) { return c.status != "Running"; });
  return all;
}

// Runs `read` for every running container from `threads` threads.
template <class F>
void each_running(size_t threads, F read) {
  std::vector<LxdInstance> all = running();
  std::atomic<size_t> next{0};
  auto reader = [&] {
    for (size_t i = next++; i < all.size(); i = next++) read(all[i]);
  };
  std::vector<std::thread> pool;
  for (size_t i = 1; i < threads; ++i) pool.emplace_back(reader);
  reader();
  for (auto& t : pool) t.join();
}

void direct(size_t threads) { each_running(threads, read_directly); }

void one_exec(const LxdInstance& c) { read_total += lxc->ExecCommand(c.name, {"true"}).code; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: scan_bench STORE_FILE REPEATS\n");
    return 2;
  }
  int repeats = std::atoi(argv[2]);
  InstallHostAdapters();
  QuietApache quiet_apache;
  QuietFirewall quiet_firewall;
  QuietKamailio quiet_kamailio;
  apache = &quiet_apache;
  firewall = &quiet_firewall;
  kamailio = &quiet_kamailio;
  ConnectContainerAdapter();
  Init(argv[1]);

  auto adopted = std::chrono::steady_clock::now();
  scan_containers();  // adopts every container
  std::printf("first scan (adopting every container) %.1f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - adopted).count());
  size_t tenants = ListTenants().size();
  size_t up = running().size();
  if (up == 0) {
    std::fprintf(stderr, "scan_bench: LXD runs no container\n");
    return 1;
  }
  std::printf("tenants stored %zu, containers running %zu, median of %d runs\n", tenants, up, repeats);
  std::fflush(stdout);
  // Each figure is printed as soon as it is measured: on a loaded machine the
  // one-after-the-other run takes long.
  double scan = median_ms(repeats, [] { scan_containers(); });
  std::printf("%-40s %10.1f ms\n", "scan (nothing to change)", scan);
  std::fflush(stdout);
  double exec = median_ms(repeats, [] { each_running(8, one_exec); });
  std::printf("%-40s %10.1f ms   scan = %.2f exec round trips per tenant\n", "one exec per tenant, 8 threads", exec,
              scan / exec);
  std::fflush(stdout);
  double parallel = median_ms(repeats, [] { direct(8); });
  std::printf("%-40s %10.1f ms   ratio scan/direct-parallel %.2f\n", "direct calls, 8 threads", parallel,
              scan / parallel);
  std::fflush(stdout);
  double sequential = median_ms(repeats, [] { direct(1); });
  std::printf("%-40s %10.1f ms   ratio scan/direct %.2f\n", "direct calls, one after the other", sequential,
              scan / sequential);
  return 0;
}
