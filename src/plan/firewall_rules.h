// The firewall's rule set: what the host's iptables are to hold for the
// tenants, made from the rules saved on the host and the tenants' forwardings.
//
// The new set keeps every saved line except those that mention "qz-nat" or
// "qz-forward" (the previous rebuild's chains and jumps), and adds, just
// before the COMMIT of the nat table, the chain "qz-nat" with a jump from
// PREROUTING on the external interface and one DNAT rule per port mapping, and
// before the COMMIT of the filter table one chain "qz-forward-NAME" per tenant
// with an address, jumped to from the head of FORWARD, that accepts
// established connections, then each whitelisted IPv4 source on each of its
// ports, and drops the rest. Sources that are not IPv4 addresses or networks
// are left out (these are IPv4 rules; iptables-restore would refuse the whole
// set for one of them).
//
// Thread-safe: a pure function of what it is handed.
#pragma once

#include <string>
#include <vector>

#include "store/whitelists.h"

namespace vo {

// The rule set from the saved one (split at line feeds, the empty piece after
// the last one kept as an empty line), the tenants' forwardings in the store's
// order and the external interface's name. Raises "invalid interface name ..."
// when the nat table needs an interface name that is empty or not one the
// kernel allows.
std::string GenerateFirewallRules(const std::string& saved, const std::vector<tenant_forwarding>& tenants,
                                  const std::string& interface);

}  // namespace vo
