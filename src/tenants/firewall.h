// The firewall rebuilds of the tenant operations, the settings and the scan:
// the rule set is made from the store's records (the tenants' forwardings and
// the setting "interface") by plan/firewall_rules.h and loaded by the firewall
// adapter (`vo::firewall`).
//
// Thread-safe: the store is read while the adapter holds its rebuild lock (the
// adapter asks for the rule set under it), so two rebuilds never interleave and
// the rules of records read earlier are never loaded after those of records
// read later.
#pragma once

#include <string>

namespace vo {

// The rule set for the saved one, from the tenants' forwardings and the
// setting "interface" read now. Raises a store failure and
// "invalid interface name ..." (plan/firewall_rules.h).
std::string StoredFirewallRules(const std::string& saved);

// `firewall->Apply` with the rule set of StoredFirewallRules. Raises the
// rebuild's failure.
void ApplyFirewall();

// ApplyFirewall that keeps `firewall_stale` (host/firewall.h): set before,
// cleared once the rebuild succeeded. Raises the rebuild's failure.
void RebuildFirewall();

}  // namespace vo
