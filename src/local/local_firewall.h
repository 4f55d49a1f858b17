// LocalFirewall: the firewall adapter on the host's iptables, through
// `vo::shell` ("iptables-save", "iptables-restore"), `vo::fs` (the boot-time
// rules file /etc/iptables/rules.v4) and `vo::host_system` (the interfaces).
//
// Thread-safe: one lock serialises whole rebuilds; it is taken before the
// store's lock and never the other way round. See host/firewall.h for what
// each operation promises.
//
// A rebuild keeps every saved line except those that mention "qz-nat" or
// "qz-forward" (the previous rebuild's chains and jumps), and adds, just
// before the COMMIT of the nat table, the chain "qz-nat" with a jump from
// PREROUTING on the external interface and one DNAT rule per port mapping, and
// before the COMMIT of the filter table one chain "qz-forward-NAME" per tenant
// with an address, jumped to from the head of FORWARD, that accepts
// established connections, then each whitelisted IPv4 source on each of its
// ports, and drops the rest. Sources that are not IPv4 addresses or networks
// are left out (these are IPv4 rules; iptables-restore would refuse the whole
// set for one of them). A saved set without a nat or a filter table (the
// kernel has made none yet, as on a fresh host) is rebuilt as if it held an
// empty one, so the tenants' rules are loaded all the same.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "host/firewall.h"
#include "store/whitelists.h"

namespace vo {

class LocalFirewall : public Firewall {
 public:
  static constexpr const char* kRulesFile = "/etc/iptables/rules.v4";

  void Apply() override;
  std::vector<IfaceInfo> GetInterfaces() override;

  // The new rule set made from the saved one, the store's forwardings and the
  // setting "interface" (read here, under the store's lock). Raises a store
  // failure, and "invalid interface name ..." when the nat table needs an
  // interface name that is empty or not one the kernel allows.
  std::string generate_config(const std::string& saved);

 private:
  std::mutex mutex_;
};

// The rule set of generate_config from its inputs alone.
std::string GenerateFirewallRules(const std::string& saved, const std::vector<tenant_forwarding>& tenants,
                                  const std::string& interface);

}  // namespace vo
