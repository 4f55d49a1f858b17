// LocalFirewall: the firewall adapter on the host's iptables, through
// `vo::shell` ("iptables-save", "iptables-restore"), `vo::fs` (the boot-time
// rules file /etc/iptables/rules.v4) and `vo::host_system` (the interfaces).
//
// Thread-safe: one lock serialises whole rebuilds, the making of the new rule
// set included (the caller's `rules`, which reads the store: the adapter's
// lock is taken before the store's and never the other way round). See
// host/firewall.h for what each operation promises.
//
// A rebuild saves the host's rules, hands them to `rules` with an empty nat
// and filter table added where the saved set has none (the kernel has made
// none yet, as on a fresh host), so the tenants' rules are loaded all the same
// (plan/firewall_rules.h makes them), loads what `rules` answers and saves it
// for the next boot. The adapter decides nothing of what the rules are.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "host/firewall.h"

namespace vo {

class LocalFirewall : public Firewall {
 public:
  static constexpr const char* kRulesFile = "/etc/iptables/rules.v4";

  void Apply(const FirewallRules& rules) override;
  std::vector<IfaceInfo> GetInterfaces() override;

 private:
  std::mutex mutex_;
};

}  // namespace vo
