// The DID pattern overlap check and the dial plan priorities on a table of
// ROUTES routes over 1,000 tenants (run by bench/run, or alone): what a
// tenant update pays against such a table, what an import would pay to check
// every route against every other tenant's, the priorities of every route,
// and what trying every pair would cost. Usage: did_overlap_bench [ROUTES].
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "store/db.h"
#include "store/did_match.h"
#include "store/did_routes.h"

namespace {

using vo::DIDRoute;

constexpr int kTenants = 1000;

std::string tenant(size_t i) { return "tenant-" + std::to_string(i % kTenants); }

// The import benchmark's rows: "00" and seven digits, then a star.
std::vector<DIDRoute> import_shape(size_t count) {
  std::vector<DIDRoute> routes;
  char text[32];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(text, sizeof text, "00%07zu*", i);
    routes.push_back({tenant(i), text});
  }
  return routes;
}

// Exact numbers, blocks and one-digit ranges, no two of them overlapping.
std::vector<DIDRoute> mixed_shape(size_t count) {
  std::vector<DIDRoute> routes;
  char text[32];
  for (size_t i = 0; i < count; ++i) {
    switch (i % 4) {
      case 0: std::snprintf(text, sizeof text, "+4930%07zu", i); break;
      case 1: std::snprintf(text, sizeof text, "+4931%07zu*", i); break;
      case 2: std::snprintf(text, sizeof text, "+4932%07zu?", i); break;
      default: std::snprintf(text, sizeof text, "+4933%07zu[0-4]", i); break;
    }
    routes.push_back({tenant(i), text});
  }
  return routes;
}

// Every route against every other tenant's routes, through one index.
size_t whole_table_overlaps(const std::vector<DIDRoute>& routes) {
  std::vector<std::string> patterns;
  for (const DIDRoute& r : routes) patterns.push_back(r.pattern);
  vo::DIDPatternIndex index(patterns);
  size_t found = 0;
  for (const DIDRoute& r : routes)
    found += index.Overlaps(r.pattern, [&](size_t k) { return routes[k].container_id != r.container_id; });
  return found;
}

void tenant_update_figures(const std::vector<DIDRoute>& routes) {
  vo::SetDIDRoutes(routes);
  const std::string t = tenant(0);
  const std::vector<std::string> held = vo::ListTenantDIDRoutes(t);
  auto with = [&](const std::string& extra) {
    std::vector<std::string> list = held;
    list.push_back(extra);
    return list;
  };
  struct Case {
    const char* what;
    std::vector<std::string> patterns;
  };
  for (const Case& c : {Case{"its list saved again unchanged", held}, Case{"one new exact number", with("0100123")},
                        Case{"one new pattern without literal prefix (?1*)", with("?1*")}}) {
    double ms = vo::bench::median_ms(5, [&] { vo::ValidateTenantDIDRoutes(t, c.patterns, vo::DIDOverlap::Refused); });
    std::printf("  tenant update check, %-46s %8.1f ms\n", c.what, ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("did-overlap-bench-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir);
  vo::DB store;
  store.fname = dir + "/vo.db";
  store.state_dir = dir;
  vo::db = &store;
  store.begin([](vo::Tx& tx) { vo::exec(tx, "create table did_routing (uuid text, pattern text)"); });

  std::printf("DID pattern overlap check, %zu routes over %d tenants (median of 5 runs)\n", count, kTenants);
  for (auto [name, routes] : {std::pair{"import shape 00NNNNNNN*", import_shape(count)},
                              std::pair{"mixed exact / block / ? / [0-4]", mixed_shape(count)}}) {
    std::printf(" %s\n", name);
    tenant_update_figures(routes);
    size_t found = 0;
    double whole = vo::bench::median_ms(5, [&] { found = whole_table_overlaps(routes); });
    std::printf("  every route against the other tenants' routes:      %8.1f ms (%zu overlapping)\n", whole, found);
    std::vector<std::string> patterns;
    for (const DIDRoute& r : routes) patterns.push_back(r.pattern);
    double priorities = vo::bench::median_ms(5, [&] { vo::DIDRoutePriorities(patterns); });
    std::printf("  dial plan priorities of every route:                 %8.1f ms\n", priorities);
    // Trying every pair instead: a sample of pairs, scaled to all of them.
    std::vector<vo::DIDGlob> globs;
    for (size_t k = 0; k < 2000 && k < patterns.size(); ++k) globs.push_back(vo::ParseDIDGlob(patterns[k]));
    size_t pairs = 0, overlapping = 0;
    double sample = vo::bench::median_ms(3, [&] {
      pairs = overlapping = 0;
      for (size_t i = 0; i < globs.size(); ++i) {
        for (size_t j = i + 1; j < globs.size(); ++j, ++pairs)
          overlapping += vo::DIDPatternsOverlap(globs[i], globs[j]);
      }
    });
    double all_pairs = static_cast<double>(count) * (count - 1) / 2;
    std::printf("  every pair tried instead, scaled from %zu pairs (%zu overlapping): %.0f s\n", pairs, overlapping,
                sample / 1000 * all_pairs / std::max<size_t>(pairs, 1));
  }
  vo::db = nullptr;
  std::filesystem::remove_all(dir);
  return 0;
}
