// The key by which the per-address bounds of the bridge listener count a
// peer (its connections without a session, and the login throttle).
//
// A tenant's root chooses the source addresses of its container: without NIC
// filtering it can send from any address of the bridge's network, and each
// address it claims would get bounds of its own. So an address of the
// bridge's network counts by itself only when it is a tenant's stored
// address; every other address of that network counts as one shared
// address, `kSharedBridgePeer`. An address outside the bridge's network (the
// loopback listener's clients) counts by itself. Until the tenants' addresses
// are first given, every address counts by itself.
//
// Thread-safe: the given view is swapped whole under a lock.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "host/system.h"

namespace vo {

// The shared key of the bridge's addresses that are no tenant's.
inline constexpr char kSharedBridgePeer[] = "bridge addresses of no tenant";

// The bridge's networks (its IPv4 addresses with their prefix lengths) and
// the tenants' stored addresses; replaces what was given before.
void SetBridgePeers(const std::vector<InterfaceAddress>& bridge_networks, const std::set<std::string>& tenants);

// The key `address` (an IPv4 address without port) is counted by.
std::string PeerBoundsKey(const std::string& address);

// Whether `address` is an IPv4 address of the network `network` is an
// address of (its prefix length a network of 1 to 32 bits).
bool OnNetwork(const std::string& address, const InterfaceAddress& network);

}  // namespace vo
