/*
 * Implements the request checks; each one throws an Error carrying a user-facing message. The
 * bounded-list checks let a request through when it is within the limit or no larger than what the
 * tenant already holds. `check_tenant_key_update` compares a tenant-key request with the stored
 * tenant field by field. It uses `same_apps` and `own_services` so that add-ons and service lists
 * compare without regard to order.
 */
#include "tenants/request_checks.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "auth/permissions.h"
#include "core/error.h"
#include "store/app_table.h"
#include "store/did_routes.h"
#include "store/resource_plans.h"
#include "store/settings.h"
#include "store/settings_keys.h"
#include "tenants/tasks.h"

namespace vo::tenant_checks {

void require_interface() {
  if (GetSetting(setting::kInterface).empty()) throw NewError("External Interface must be defined in Settings dialog");
}

void check_name_length(const std::string& name) {
  // `size()` counts bytes: a 17-byte name passes and an 18-byte one fails, and a multibyte
  // character counts for each of its bytes.
  if (name.size() > kMaxTenantName) throw NewError("Tenant name must be less than 18 characters long");
}

void check_app_dependencies(const std::map<std::string, int64_t>& apps) {
  if ((apps.contains("performance") && !apps.contains("quastor")) ||
      (apps.contains("zrq-performance") && !apps.contains("zrq-quastor")))
    throw NewError("Performance requires Quastor to be installed.");
}

void apply_plan(TenantDescription& request) {
  ApplyResourcePlanLimits(request.resource_plan, request.diskspace, request.memory, request.cpu);
  // Truncation runs after the plan is applied, so a plan's disk and a requested one both end
  // whole: 10.9 becomes 10.
  request.diskspace = std::trunc(request.diskspace);
}

Tenant requested_record(const TenantDescription& request) {
  Tenant r;
  r.reseller_id = request.owner;
  r.resource_plan_id = request.resource_plan;
  r.name = request.name;
  r.system_name = request.system_name;
  r.diskspace = request.diskspace;
  r.memory = request.memory;
  r.cpu = request.cpu;
  r.company_name = request.company_name;
  r.contact_name = request.contact_name;
  r.phone_number = request.phone;
  r.contact_address = request.address;
  r.email_address = request.email;
  r.notes = request.notes;
  return r;
}

size_t mapped_ports(const WhitelistServices& services, const Whitelist& entries) {
  std::set<int64_t> ports;
  for (const WhitelistEntry& e : entries) {
    // Entries without an address map nothing; flags and services are walked in step up to the
    // shorter of the two lists, so extra flags or services are ignored.
    if (e.address.empty()) continue;
    for (size_t i = 0; i < e.enabled.size() && i < services.size(); ++i)
      if (e.enabled[i] && services[i].internal_port != 0) ports.insert(services[i].internal_port);
  }
  return ports.size();
}

void check_mapped_ports(const WhitelistServices& services, const Whitelist& entries, size_t held) {
  size_t mapped = mapped_ports(services, entries);
  // Both conditions must hold: with held = 120, a request mapping 110 passes though it exceeds
  // 100, and one mapping 121 fails.
  if (mapped > kMaxTenantMappedPorts && mapped > held)
    throw NewError("A tenant may publish at most %d service ports; this request publishes %d",
                   static_cast<int64_t>(kMaxTenantMappedPorts), static_cast<int64_t>(mapped));
}

void check_held_lists(const User& requester, const std::vector<std::string>& patterns, size_t held_patterns,
                      const Whitelist& entries, size_t held_entries) {
  // The System Owner skips both list bounds entirely.
  if (HasPermission(requester.role, PermUpdateAnyContainer)) return;
  // Duplicate patterns count once: ["100", "100", "2*"] gives 2. Whitelist entries below are
  // counted as given, duplicates included.
  size_t given = std::set<std::string>(patterns.begin(), patterns.end()).size();
  if (given > kMaxTenantDIDPatterns && given > held_patterns)
    throw NewError("A tenant may hold at most %d DID patterns; this request gives %d",
                   static_cast<int64_t>(kMaxTenantDIDPatterns), static_cast<int64_t>(given));
  if (entries.size() > kMaxTenantWhitelistEntries && entries.size() > held_entries)
    throw NewError("A tenant may hold at most %d whitelist entries; this request gives %d",
                   static_cast<int64_t>(kMaxTenantWhitelistEntries), static_cast<int64_t>(entries.size()));
}

namespace {

// The tenant's own services (not the global ones), as name and internal port,
// in one order whatever order they came in.
std::vector<std::pair<std::string, int64_t>> own_services(const WhitelistServices& services) {
  std::vector<std::pair<std::string, int64_t>> own;
  for (const WhitelistService& s : services)
    if (!s.global) own.emplace_back(s.name, s.internal_port);
  // Sorting makes the comparison order-independent; pairs order by name, then by internal port.
  std::sort(own.begin(), own.end());
  return own;
}

// Whether the request's add-ons are the known add-ons the tenant has enabled,
// with the same maxima (keys the table does not know are ignored by the
// update, and so here).
bool same_apps(const std::map<std::string, int64_t>& requested, const Tenant& stored) {
  for (const auto& [key, row] : app_table) {
    auto wanted = requested.find(key);
    auto held = stored.apps.find(key);
    // A stored add-on that is not active counts as not enabled, so requesting it refuses and
    // leaving it out passes.
    bool enabled = held != stored.apps.end() && held->second.active;
    if ((wanted != requested.end()) != enabled) return false;
    // `wanted` is valid here: the line above returned unless its presence matches `enabled`.
    if (enabled && wanted->second != held->second.max) return false;
  }
  return true;
}

}  // namespace

void check_tenant_key_update(const UpdateTenantParams& request, const Tenant& stored,
                             const WhitelistServices& services) {
  // Every refusal raises the same message, so the caller cannot tell which field differed.
  auto refuse = [] { throw NewError("Permission denied"); };
  if (request.name != stored.name) refuse();
  if (!request.owner.empty() && request.owner != stored.reseller_id) refuse();
  if (request.resource_plan != stored.resource_plan_id) refuse();
  // A named plan gives its own limits; the stored ones are kept all the same.
  if (request.resource_plan.empty() &&
      (request.diskspace != stored.diskspace || request.memory != stored.memory || request.cpu != stored.cpu))
    refuse();
  if (!same_apps(request.apps, stored)) refuse();
  // The stored whitelist is read on every call; only its service list, minus the global services,
  // takes part.
  if (own_services(services) != own_services(GetTenantWhitelist(stored.id).second)) refuse();
  std::vector<std::string> held = ListTenantDIDRoutes(stored.id);
  for (const std::string& pattern : request.did_routes) {
    // A pattern without a wildcard passes whatever it is; a wildcard pattern passes only if held
    // exactly as written, so holding "555*" does not admit "555?".
    if (pattern.find_first_of(kDIDWildcards) == std::string::npos) continue;
    if (std::find(held.begin(), held.end(), pattern) == held.end()) refuse();
  }
}

size_t waiting_bound(const User& requester) {
  // Zero is returned for a requester with the any-update permission, which the header documents as
  // no bound.
  return HasPermission(requester.role, PermUpdateAnyContainer) ? 0 : kMaxWaitingTenantTasks;
}

bool needs_upgrade(const std::string& key) {
  // The set is built once, on the first call.
  static const std::set<std::string> kNoUpgradeApps = {"extensions", "zrq-basic", "zrq-advanced"};
  return !kNoUpgradeApps.contains(key);
}

}  // namespace vo::tenant_checks
