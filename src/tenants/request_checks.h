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

#include "store/tenants.h"
#include "tenants/actions.h"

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

// Whether installing the add-on needs the tenant's software brought up to
// date first: every key but "extensions", "zrq-basic" and "zrq-advanced".
bool needs_upgrade(const std::string& key);

}  // namespace vo::tenant_checks
