// The firewall and SIP proxy rebuilds against the bare cost of their peers,
// in one run on this machine (inside the sandbox: bench/host/run).
//
//   host_bench firewall STORE_FILE TENANTS ENTRIES REPEATS
//     the firewall rebuild (LocalFirewall::Apply: iptables-save, the store's
//     forwardings, iptables-restore, rules.v4) for TENANTS tenants with
//     ENTRIES whitelist entries each, against iptables-restore of the same
//     rules alone. Run it in a network namespace of its own.
//   host_bench dialplan STORE_FILE ROUTES REPEATS
//     the dial plan rebuild (LocalKamailio::ApplyDID) of ROUTES routes against
//     a bulk insert of the same rows (multi-row statements of 1,000 rows in one
//     transaction) followed by the same three reloads.
//
// Prints one line per figure: the median of REPEATS runs in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/host_adapters.h"
#include "bench/timing.h"
#include "core/util.h"
#include "host/firewall.h"
#include "host/shell.h"
#include "local/local_firewall.h"
#include "local/local_kamailio.h"
#include "store/did_routes.h"
#include "store/init.h"
#include "store/settings.h"
#include "store/settings_keys.h"
#include "store/tenants.h"
#include "store/whitelists.h"
#include "tenants/dial_plan.h"
#include "tenants/firewall.h"

using namespace vo;
using vo::bench::median_ms;

namespace {

// Prints the measured figure, the baseline and their quotient: 120 ms against 40 ms gives a ratio
// of 3.00.
void report(const char* what, double measured, const char* baseline_name, double baseline) {
  std::printf("%-34s %10.1f ms\n%-34s %10.1f ms\nratio %28.2f\n", what, measured, baseline_name, baseline,
              measured / baseline);
}

std::string add_tenant(int i) {
  std::string id = Util::CreateUUID();
  std::string name = "tenant" + std::to_string(i);
  std::string address = "10.199." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2);
  db->begin([&](Tx& tx) {
    exec(tx, "insert into containers(uuid, name, ip4_address) values (?, ?, ?)", {id, name, address});
  });
  return id;
}

// Fills the store with tenants and whitelists and installs one firewall state. It then times a
// full rebuild, an iptables-restore of the same rule text, iptables-save alone and rule generation
// alone.
int firewall_bench(int tenants, int entries, int repeats) {
  SetSetting(setting::kInterface, "eth0");
  WhitelistServices services = GetWhitelistServices();
  WhitelistServices offered;
  // Offers at most the first three services that have an internal port. Each entry's enabled flags
  // below are sized to this list, one per offered service.
  for (const WhitelistService& s : services) {
    if (s.internal_port != 0 && offered.size() < 3) offered.push_back(s);
  }
  for (int t = 0; t < tenants; ++t) {
    std::string id = add_tenant(t);
    Whitelist list;
    for (int e = 0; e < entries; ++e) {
      WhitelistEntry entry;
      entry.address = "198.51." + std::to_string(e) + "." + std::to_string(t % 250 + 1) + "/32";
      entry.enabled.assign(offered.size(), true);
      list.push_back(entry);
    }
    SetTenantWhitelist(id, offered, list);
  }
  // A minimal filter table allowing SSH and an empty nat table. Restoring it first means the first
  // ApplyFirewall starts from a known ruleset.
  std::string base =
      "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
      "-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\nCOMMIT\n"
      "*nat\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\nCOMMIT\n";
  if (ShellResult e = shell->Exec(base, "iptables-restore", {})) throw *e;
  // The first apply installs the tenants' rules. The iptables-save output of that state is what
  // StoredFirewallRules turns into the text used by the restore baseline and the line count.
  ApplyFirewall();
  auto [saved, failure] = shell->Output(std::nullopt, "iptables-save", {});
  if (failure) throw *failure;
  std::string rules = StoredFirewallRules(saved);
  size_t lines = std::count(rules.begin(), rules.end(), '\n');

  // Every repeat applies the same unchanged store, so each run rebuilds identical rules.
  double rebuild = median_ms(repeats, [] { ApplyFirewall(); });
  double restore = median_ms(repeats, [&] {
    if (ShellResult e = shell->Exec(rules, "iptables-restore", {})) throw *e;
  });
  double save = median_ms(repeats, [] {
    if (ShellResult e = shell->Output(std::nullopt, "iptables-save", {}).second) throw *e;
  });
  double generate = median_ms(repeats, [&] { (void)StoredFirewallRules(saved); });
  std::printf(
      "firewall: %d tenants, %d whitelist entries each, %zu rule lines, median of %d\n"
      "  (iptables-save alone: %.1f ms; StoredFirewallRules with its store reads alone: %.1f ms)\n",
      tenants, entries, lines, repeats, save, generate);
  report("rebuild (Apply)", rebuild, "iptables-restore of the rules", restore);
  return 0;
}

// Empties dialplan and refills it inside one transaction, using multi-row inserts of up to 1,000
// rows. Each row binds eight arguments; only the pattern and attrs vary. For 2,500 rows the
// statements carry 1,000, 1,000 and 500 rows.
void bulk_insert(const std::vector<std::pair<std::string, std::string>>& rows) {
  constexpr size_t kBatch = 1000;
  MysqlConnection connection{MysqlDsn{}};
  connection.begin();
  connection.exec("delete from dialplan");
  for (size_t first = 0; first < rows.size(); first += kBatch) {
    // The last batch is shorter whenever the row count is not a multiple of 1,000.
    size_t n = std::min(kBatch, rows.size() - first);
    std::string sql =
        "insert into dialplan(dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs) values ";
    SqlArgs args;
    for (size_t i = 0; i < n; ++i) {
      // Only the first tuple of a statement has no leading comma.
      sql += i ? ",(?,?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?,?)";
      const auto& [pattern, attrs] = rows[first + i];
      for (Arg a : SqlArgs{1, 1, 2, pattern, 0, "", "", attrs}) args.push_back(std::move(a));
    }
    connection.exec(sql, args);
  }
  connection.commit();
}

int dialplan_bench(int routes, int repeats) {
  constexpr int kTenants = 1000;
  std::vector<std::string> ids;
  std::vector<std::pair<std::string, std::string>> rows;
  {
    MysqlConnection connection{MysqlDsn{}};
    connection.exec("delete from domain");
    for (int t = 0; t < kTenants; ++t) {
      ids.push_back(add_tenant(t));
      connection.exec("insert into domain(domain, did) values (?, ?)",
                      {"tenant" + std::to_string(t), std::to_string(t + 1)});
    }
  }
  std::vector<DIDRoute> list;
  for (int r = 0; r < routes; ++r) {
    // For r = 42 the pattern is 00491000042*. It belongs to tenant 42 and gets attrs "43", the did
    // of that tenant's domain row.
    std::string pattern = "0049" + std::to_string(1000000 + r) + "*";
    list.push_back({ids[r % kTenants], pattern});
    rows.emplace_back(pattern, std::to_string(r % kTenants + 1));
  }
  SetDIDRoutes(list);
  SetSetting(setting::kDidRoutesEnabled, true);

  double rebuild = median_ms(repeats, [] { RebuildDialPlan(); });
  // The reloads alone are timed so the bulk figure, which includes them, can be read against them.
  double reload = median_ms(repeats, [] {
    if (Error e = ReloadKamailio()) throw *e;
  });
  double bulk = median_ms(repeats, [&] {
    bulk_insert(rows);
    if (Error e = ReloadKamailio()) throw *e;
  });
  std::printf("dial plan: %d routes of %d tenants, median of %d (the three reloads alone: %.1f ms)\n", routes, kTenants,
              repeats, reload);
  report("rebuild (ApplyDID)", rebuild, "bulk insert + the same reloads", bulk);
  return 0;
}

}  // namespace

// The argument count and first word select the mode. Bad numbers make std::stoi throw, which ends
// in exit code 1, as do the benchmarks' own std::exception failures. Anything that matches neither
// mode prints the usage and returns 2.
int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  try {
    if (a.size() == 5 && a[0] == "firewall") {
      // Both modes install the host adapters before opening the store on the given file.
      InstallHostAdapters();
      Init(a[1]);
      return firewall_bench(std::stoi(a[2]), std::stoi(a[3]), std::stoi(a[4]));
    }
    if (a.size() == 4 && a[0] == "dialplan") {
      InstallHostAdapters();
      Init(a[1]);
      return dialplan_bench(std::stoi(a[2]), std::stoi(a[3]));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "host_bench: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: host_bench firewall STORE TENANTS ENTRIES REPEATS | dialplan STORE ROUTES REPEATS\n");
  return 2;
}
