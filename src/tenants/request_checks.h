// The checks and adjustments that tenant creation and update make of a
// request before any task exists, with their messages. Internal to the
// tenants layer, but for the name-length rule, which the console's creation
// and the scan apply too.
//
// Thread-safe: `require_interface` and `apply_plan` are one store operation
// each; the others are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "store/tenants.h"
#include "store/whitelists.h"
#include "tenants/tenant_operations.h"

namespace vo::tenant_checks {

// Raises "External Interface must be defined in Settings dialog" when the
// setting "interface" is empty: the NAT rules need it.
void require_interface();

// The longest tenant name, in bytes: tenant names are also host names,
// container names and part of the firewall chain's name, which the kernel
// limits.
inline constexpr size_t kMaxTenantName = 17;

// Raises "Tenant name must be less than 18 characters long" for a name longer
// than kMaxTenantName.
void check_name_length(const std::string& name);

// Raises "Performance requires Quastor to be installed." when the add-ons hold
// "performance" without "quastor", or "zrq-performance" without "zrq-quastor"
// (the keys' presence alone counts).
void check_app_dependencies(const std::map<std::string, int64_t>& apps);

// When the request's plan names a stored plan, its disk, memory and CPU
// replace the requested ones; then the disk is truncated toward zero to whole
// gigabytes.
void apply_plan(TenantDescription& request);

// The tenant record the request describes (no identifier): owner, plan, name,
// system name, sizes and contact details.
Tenant requested_record(const TenantDescription& request);

// The most service ports one tenant may publish: far more than a PBX
// publishes, far fewer than the shared pool of external ports (10000 to
// 14999), so that no tenant's whitelist can take the ports every other tenant
// draws from.
inline constexpr size_t kMaxTenantMappedPorts = 100;

// The internal ports the lists would map: each port other than 0 of a service
// that an entry with an address enables, once (as SetTenantWhitelist maps
// them).
size_t mapped_ports(const WhitelistServices& services, const Whitelist& entries);

// Raises "A tenant may publish at most 100 service ports; this request
// publishes N" when the lists would map more than kMaxTenantMappedPorts and
// more than the `held` ports the tenant publishes now: a tenant stored with
// more keeps its updates that publish no more than it has.
void check_mapped_ports(const WhitelistServices& services, const Whitelist& entries, size_t held = 0);

// The most DID patterns and whitelist entries a Reseller or a tenant's own key
// may give one tenant: far more than a PBX uses (its numbers come in blocks,
// and its offices are a few addresses), few enough that no one tenant's
// update makes a dial plan or a whitelist that takes the host long to write.
// The System Owner's whole-table writes and imports are not bounded by these.
inline constexpr size_t kMaxTenantDIDPatterns = 2000;
inline constexpr size_t kMaxTenantWhitelistEntries = 500;

// For a requester without the "any" update permission (a Reseller, a tenant's
// own key): raises "A tenant may hold at most 2000 DID patterns; this request
// gives N" when the request gives more distinct patterns than
// kMaxTenantDIDPatterns and more than the tenant holds now (`held_patterns`),
// else "A tenant may hold at most 500 whitelist entries; this request gives N"
// likewise for the entries. Nothing for the System Owner.
void check_held_lists(const User& requester, const std::vector<std::string>& patterns, size_t held_patterns,
                      const Whitelist& entries, size_t held_entries);

// What a session bound to its tenant by the tenant's own key may not change,
// because the tenant's Reseller sold it: the plan, the limits, the add-ons and
// their maxima, the tenant's own services, the name and the owner. Raises
// "Permission denied" when the request (with the plan applied, `services` as
// converted) asks to change one of them: a name, plan or own service list
// other than the stored one; other limits while no plan is named; another
// set of known add-ons or maxima than the enabled ones; an owner that is set
// and not the stored one (an empty owner keeps it). A DID pattern the tenant
// does not hold yet must be an exact number: one with a wildcard character
// (kDIDWildcards) is refused the same way, so that no tenant claims a number
// block. Contact details, the system name, the whitelist's addresses and
// descriptions and which of its services they enable stay open to it.
// Reads the tenant's stored DID patterns.
void check_tenant_key_update(const UpdateTenantParams& request, const Tenant& stored,
                             const WhitelistServices& services);

// The waiting bound of the tasks `requester` asks for one tenant (Tasks::Create):
// kMaxWaitingTenantTasks for a Reseller and a tenant's own key, none for the
// System Owner.
size_t waiting_bound(const User& requester);

// The characters that make a DID pattern match more than one number.
inline constexpr std::string_view kDIDWildcards = "*?[\\";

// Whether installing the add-on needs the tenant's software brought up to
// date first: every key but "extensions", "zrq-basic" and "zrq-advanced".
bool needs_upgrade(const std::string& key);

}  // namespace vo::tenant_checks
