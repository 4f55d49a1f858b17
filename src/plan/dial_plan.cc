/*
 * Turns the DID routes of existing tenants into the SIP proxy's dial-plan rows: the tenants give
 * each route its tenant name, the kept routes' patterns are ranked together, and each tenant name
 * looks up its domain identifier.
 */
#include "plan/dial_plan.h"

#include "store/did_match.h"

namespace vo {
namespace {

constexpr int kDialPlanId = 1;
// Kamailio's wildcard matching in the dial plan.
constexpr int kMatchWildcard = 2;

}  // namespace

std::vector<DialPlanRow> DialPlanRows(const std::vector<DIDRoute>& routes, const std::vector<Tenant>& tenants,
                                      const std::map<std::string, std::string>& dids) {
  std::map<std::string, std::string> names;
  for (const Tenant& t : tenants) names[t.id] = t.name;
  // Kept in step with patterns, so priorities[k] belongs to held[k]; the pointers refer into
  // routes.
  std::vector<const DIDRoute*> held;
  std::vector<std::string> patterns;
  for (const DIDRoute& r : routes) {
    if (!names.contains(r.container_id)) continue;
    held.push_back(&r);
    patterns.push_back(r.pattern);
  }
  // Only the kept routes' patterns are ranked, so a route of an unknown tenant takes no part in
  // any rank.
  const std::vector<int> priorities = DIDRoutePriorities(patterns);
  std::vector<DialPlanRow> rows;
  rows.reserve(held.size());
  for (size_t k = 0; k < held.size(); ++k) {
    // The name is always present here, since routes without a known tenant were skipped above.
    auto did = dids.find(names[held[k]->container_id]);
    rows.push_back({kDialPlanId, priorities[k], kMatchWildcard, held[k]->pattern, 0, "", "",
                    did == dids.end() ? "" : did->second});
  }
  return rows;
}

}  // namespace vo
