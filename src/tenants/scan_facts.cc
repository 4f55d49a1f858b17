// The container facts: what a running tenant's container reports of itself
// (system name, serial, version, extensions, add-on usage) and what LXD
// holds of it (address, limits), read for several containers at once.
#include "tenants/scan_parts.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "host/lxc.h"

namespace vo::container_scan {
namespace {

// Containers whose facts are read at the same time. Each container's facts are
// one command inside it, so LXD does the work; a few at once keep a scan of
// many tenants short without crowding the daemon.
constexpr size_t kReaders = 8;

// The usage metrics read inside a running tenant and the add-on key each
// updates. Only these keys follow the tenant; every other add-on row keeps
// its stored usage.
struct usage_metric {
  const char* key;
  const char* metric;  // nullptr: the virtual agents' minutes
};

constexpr usage_metric kUsageMetrics[] = {
    {"supervision", "supervision-users"}, {"quastor", "quastor-agents"},
    {"performance", "wallboard-count"},   {"rooms", "rooms"},
    {"cloudphone", "cloudphone"},         {"desktop", "desktop"},
    {"virtual-agents", nullptr},
};

// The usage metrics' names, in kUsageMetrics' order (the virtual agents'
// minutes are read after them).
const std::vector<std::string>& usage_metric_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    for (const usage_metric& m : kUsageMetrics)
      if (m.metric) list.push_back(m.metric);
    return list;
  }();
  return names;
}

void read_facts(const fact_read& r) {
  container_details& d = *r.details;
  static const std::vector<std::string> none;
  RunningTenantFacts facts = lxc->TenantFacts(d.name, r.usage ? usage_metric_names() : none, r.usage);
  d.actual_system_name = std::move(facts.system_name);
  d.actual_serial = std::move(facts.serial);
  d.actual_version = std::move(facts.version);
  d.actual_extensions = facts.extensions;
  if (r.usage) {
    size_t next = 0;
    for (const usage_metric& m : kUsageMetrics) {
      d.actual_usage[m.key] = m.metric ? facts.metrics.at(next++) : facts.va_minutes;
    }
  }
  d.actual_address = r.record->IP4Address();
  d.address_given = !r.record->given_ip4.empty();
  d.actual_cpu_limit = r.record->CPULimit();
  d.actual_memory_limit = r.record->MemoryLimit();
  d.actual_diskspace_limit = r.record->DiskspaceLimit();
}

}  // namespace

// Reads the facts of every container of `reads`, up to kReaders at once (each
// entry is written by one reader only); the first failure is raised once all
// readers have ended.
void read_all_facts(const std::vector<fact_read>& reads) {
  std::atomic<size_t> next{0};
  std::mutex failure_lock;
  Error failure;
  auto reader = [&] {
    for (size_t i = next++; i < reads.size(); i = next++) {
      if (Error e = AsError([&] { read_facts(reads[i]); })) {
        std::lock_guard guard(failure_lock);
        if (!failure) failure = e;
      }
    }
  };
  std::vector<std::thread> readers;
  size_t count = std::min(kReaders, reads.size());
  // Fewer threads than asked for only make the scan slower: this thread reads
  // whatever the others leave.
  (void)AsError([&] {
    for (size_t i = 1; i < count; ++i) readers.emplace_back(reader);
  });
  reader();
  for (std::thread& t : readers) t.join();
  if (failure) throw *failure;
}

}  // namespace vo::container_scan
