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
//                        with (8).
// The web front, firewall and SIP proxy are no-ops: a scan that finds nothing
// to change does not reach them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/host_adapters.h"
#include "host/apache.h"
#include "host/firewall.h"
#include "host/kamailio.h"
#include "host/lxc.h"
#include "store/containers.h"
#include "store/init.h"
#include "tenants/scan.h"

using namespace vo;

namespace {

class QuietApache : public Apache {
 public:
  void Apply() override {}
  void EnableContainer(const std::string&) override {}
  void GenerateAliasConfig(const std::string&) override {}
  void GenerateHostWhitelist() override {}
  void GenerateVirtualHost(const std::string&) override {}
  void GenerateVirtualHosts() override {}
  void RemoveContainer(const std::string&) override {}
};

class QuietFirewall : public Firewall {
 public:
  void Apply() override {}
  std::vector<IfaceInfo> GetInterfaces() override { return {}; }
};

class QuietKamailio : public Kamailio {
 public:
  void ApplyDID() override {}
  Error CreateKamailioDomain(const std::string&, const std::string&, const std::string&) override {
    return std::nullopt;
  }
  KamailioDomain KamailioGetDomain(const std::string& name) override {
    return {"", NewError("'%s' is not configured in Kamailio database", name)};
  }
  Error KamailioRenameDomain(const std::string&, const std::string&, const std::string&) override {
    return std::nullopt;
  }
  Error RemoveKamailioDomain(const std::string&) override { return std::nullopt; }
};

double median_ms(int repeats, const std::function<void()>& run) {
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    auto start = std::chrono::steady_clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

const char* const kMetrics[] = {"supervision-users", "quastor-agents", "wallboard-count",
                                "rooms",             "cloudphone",     "desktop"};

// Keeps the reads from being optimised away.
std::atomic<int64_t> read_total{0};

// What the scan asks of one running container, asked directly.
void read_directly(const container& c) {
  int64_t sink = 0;
  sink += static_cast<int64_t>(lxc->SystemName(c.Name).size());
  sink += static_cast<int64_t>(lxc->SerialNumber(c.Name).size());
  sink += static_cast<int64_t>(lxc->VersionNumber(c.Name).size());
  sink += lxc->Extensions(c.Name);
  for (const char* m : kMetrics) sink += lxc->GetMetric(c.Name, m);
  sink += lxc->GetVADurationMinutes(c.Name);
  sink += static_cast<int64_t>(c.IP4Address().size() + c.CPULimit() + c.MemoryLimit() + c.DiskspaceLimit());
  read_total += sink;
}

std::vector<container> running() {
  std::vector<container> all = lxc->Containers();
  std::erase_if(all, [](const container& c) { return c.Status != "Running"; });
  return all;
}

void direct(size_t threads) {
  std::vector<container> all = running();
  std::atomic<size_t> next{0};
  auto reader = [&] {
    for (size_t i = next++; i < all.size(); i = next++) read_directly(all[i]);
  };
  std::vector<std::thread> pool;
  for (size_t i = 1; i < threads; ++i) pool.emplace_back(reader);
  reader();
  for (auto& t : pool) t.join();
}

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

  scan_containers();  // adopts every container
  scan_containers();  // reads what adoption leaves unread
  size_t tenants = ListContainers().size();
  size_t up = running().size();
  if (up == 0) {
    std::fprintf(stderr, "scan_bench: LXD runs no container\n");
    return 1;
  }
  double scan = median_ms(repeats, [] { scan_containers(); });
  double sequential = median_ms(repeats, [] { direct(1); });
  double parallel = median_ms(repeats, [] { direct(8); });
  std::printf("tenants stored %zu, containers running %zu, median of %d runs\n", tenants, up, repeats);
  std::printf("%-40s %10.1f ms\n", "scan (nothing to change)", scan);
  std::printf("%-40s %10.1f ms   ratio scan/direct %.2f\n", "direct calls, one after the other", sequential,
              scan / sequential);
  std::printf("%-40s %10.1f ms   ratio scan/direct-parallel %.2f\n", "direct calls, 8 threads", parallel,
              scan / parallel);
  return 0;
}
