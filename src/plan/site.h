// What the web front is to hold for the tenants: each tenant's site and the
// host whitelist include, decided from the records their callers hand in.
//
// Nothing reaches the configuration text unchecked: a tenant name must be a
// container name (it is also part of the file names), a tenant address an
// IPv4 address, every whitelist address an address or network
// (`Valid::IPAddress`) and the second host domain a DNS name; anything else
// raises. A tenant without an address gets no site: "ws://:3040" would make
// Apache refuse the whole configuration, and every later reload with it.
//
// Thread-safe: pure functions of what they are handed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/apache.h"
#include "store/tenants.h"
#include "store/whitelists.h"

namespace vo {

// The inputs of one tenant's site.
struct container_vhost {
  std::string fqdn;         // the host domain
  std::string fqdn2;        // the second host domain; "" for none
  std::string name;         // the tenant name
  std::string ip4_address;  // the tenant's address
  // The allowed source addresses; empty: every source.
  std::vector<std::string> whitelist;
};

// The site's text: port 80 redirects to HTTPS; port 443 proxies the tenant's
// web and WebSocket paths, behind a "Require ip" block when the allowed list
// is not empty. Indented with tabs; every line ends with a line feed.
std::string vhost_text(const container_vhost& vhost);
// The host whitelist include: one "Require ip" line per address.
std::string host_whitelist_text(const std::vector<std::string>& addresses);

// The addresses of the host whitelist entries with the web flag, in the
// whitelist's order; raises "invalid host whitelist address %q".
std::vector<std::string> HostWebAddresses(const std::vector<HostWhitelistEntry>& host_whitelist);

// The host whitelist include's text for those entries; none when no entry
// has the web flag (the include is then removed). Raises as HostWebAddresses.
std::optional<std::string> HostWhitelistInclude(const std::vector<HostWhitelistEntry>& host_whitelist);

// The site of TENANT under the host domain FQDN and the second host domain
// FQDN2 (may be empty). The allowed list is TENANT_WEB_ADDRESSES (its web
// whitelist's) followed, only when there are some, by HOST_WEB_ADDRESSES
// (HostWebAddresses); an address "0.0.0.0" or "0.0.0.0/0" among them lifts
// the restriction. A tenant without an address gets no text (its site goes).
// Raises "invalid tenant name %q", "invalid second host domain %q",
// "invalid tenant address %q" or "invalid web whitelist address %q", in this
// order.
VirtualHost TenantSite(const std::string& fqdn, const std::string& fqdn2, const Tenant& tenant,
                       const std::vector<std::string>& tenant_web_addresses,
                       const std::vector<std::string>& host_web_addresses);

// Raises "invalid second host domain %q" unless FQDN2 is empty or a DNS name.
void CheckSecondHostDomain(const std::string& fqdn2);

}  // namespace vo
