// Which address of a tenant's container is stored for it: the address the
// host gave the container, never one its root merely claims.
//
// Where LXD holds the address it gave the container (the eth0 NIC's
// configured "ipv4.address", or its lease on a network LXD manages), that one
// is taken as it is. Otherwise the address LXD reports on eth0 is followed,
// an address change included, unless the address lies outside the bridge's
// networks, is one of the host's own (the bridge's among them) or is stored
// for another tenant: then the tenant keeps the address it has, with one WARN
// record per tenant and address for the life of the process. The site, the
// NAT rules and the SIP proxy rows are written from the stored address only.
//
// The stored addresses also key the bridge listener's per-address bounds
// (server/peer_key.h): `PublishTenantAddresses` gives them to it.
//
// Thread-safe: yes; the view is the caller's.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/system.h"
#include "store/tenants.h"

namespace vo {

// The bridge the tenant containers are plugged into.
inline constexpr char kTenantBridge[] = "lxdbr0";
// The (tenant, address) refusals remembered so as to write each once.
inline constexpr size_t kRememberedRefusals = 4096;

// What a reported address is checked against, read once for a run of checks.
struct AddressView {
  std::vector<InterfaceAddress> bridge;     // the bridge's IPv4 addresses with their networks
  std::set<std::string> host;               // every IPv4 address of the host
  std::map<std::string, std::string> held;  // stored address -> the identifier of the tenant holding it
};

// The host's interfaces (raises the system's error) and the stored
// addresses of `tenants`.
AddressView ReadAddressView(const std::vector<Tenant>& tenants);

// The address to store for tenant `id` (`name`, stored now with `stored`)
// whose container has `address` (LxdInstance::IP4Address; `given` when LXD
// gave it): a given address or none at all as it is, a reported one when the
// checks above let it be taken, else `stored`. An address taken is entered in
// `view` as held by `id`. A bridge without an IPv4 address has no network to
// check against: then only the host's and the other tenants' addresses are
// refused.
std::string AcceptedAddress(AddressView& view, const std::string& id, const std::string& name,
                            const std::string& stored, const std::string& address, bool given);

// The same for one tenant outside a scan, its view read afresh (raises what
// the reads raise).
std::string AcceptedAddressOf(const std::string& id, const std::string& name, const std::string& address);

// Gives the bridge's networks and every stored tenant address to the bridge
// listener's bounds; a failure to read them is written to the debug log and
// leaves the bounds' view as it was.
void PublishTenantAddresses() noexcept;

}  // namespace vo
