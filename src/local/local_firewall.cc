#include "local/local_firewall.h"

#include <algorithm>
#include <string_view>

#include "core/log.h"
#include "core/util.h"
#include "host/fs.h"
#include "host/shell.h"
#include "host/system.h"

namespace vo {
namespace {

constexpr const char* kSaveProgram = "iptables-save";
constexpr const char* kRestoreProgram = "iptables-restore";
constexpr unsigned kRulesFileMode = 0664;

// The saved set with an empty nat and filter table added where it has none.
// The kernel makes a table only when something first uses it, so on a fresh
// host "iptables-save" prints nothing at all, and a rebuild from that alone
// would load no tenant rule and still succeed.
std::string with_tenant_tables(const std::string& saved) {
  bool nat = false, filter = false;
  std::string_view text = saved;
  for (size_t start = 0; start < text.size();) {
    size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    nat = nat || line == "*nat";
    filter = filter || line == "*filter";
    start = end + 1;
  }
  std::string out = saved;
  if (!out.empty() && out.back() != '\n') out += '\n';
  if (!filter) out += "*filter\nCOMMIT\n";
  if (!nat) out += "*nat\nCOMMIT\n";
  return out;
}

}  // namespace

void LocalFirewall::Apply(const FirewallRules& make_rules) {
  std::lock_guard lock(mutex_);
  auto [saved, save_failure] = shell->Output(std::nullopt, kSaveProgram, {});
  if (save_failure) throw *save_failure;
  // The tables as they were, the ones the kernel had not made yet included as
  // empty ones: a roll-back from the bare saved text would leave whatever a
  // refused rule set had loaded into a table it did not name.
  const std::string before = with_tenant_tables(saved);
  const std::string rules = make_rules(before);
  log::Debug("%s", rules);
  if (ShellResult refused = shell->Exec(rules, kRestoreProgram, {})) {
    (void)shell->Exec(before, kRestoreProgram, {});
    throw *refused;
  }
  try {
    fs->WriteFile(kRulesFile, rules, kRulesFileMode);
  } catch (...) {
    (void)shell->Exec(before, kRestoreProgram, {});
    (void)AsError([&] { fs->WriteFile(kRulesFile, saved, kRulesFileMode); });
    throw;
  }
}

std::vector<IfaceInfo> LocalFirewall::GetInterfaces() {
  std::vector<NetworkInterface> interfaces = host_system->NetworkInterfaces();
  std::vector<IfaceInfo> out;
  for (const NetworkInterface& iface : interfaces) {
    if (iface.name.starts_with("veth") || iface.name == "lo" || iface.name == "lxdbr0") continue;
    std::string addresses;
    for (const InterfaceAddress& address : iface.addrs) {
      std::string text = address.text();
      if (text.find(':') != std::string::npos) continue;
      if (!addresses.empty()) addresses += ",";
      addresses += text;
    }
    out.push_back({iface.name, "(" + addresses + ")"});
  }
  return out;
}

}  // namespace vo
