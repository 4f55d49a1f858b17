// The SIP proxy's dial plan: one row per DID route whose tenant exists, in the
// store's order of the routes. A route with pattern P of tenant N is the row
// dpid 1, pr the rank of P among the patterns of those routes by specificity
// (1 the most specific, store/did_match.h's DIDRoutePriorities: the proxy
// tries the rows by ascending priority, so the priority alone decides between
// overlapping patterns, not the order they were stored in), match_op 2
// (wildcard), match_exp P, match_len 0, empty substitution and replacement,
// and attrs the identifier of the proxy's domain row named N (empty without
// one).
//
// Thread-safe: a pure function of what it is handed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "host/kamailio.h"
#include "store/did_routes.h"
#include "store/tenants.h"

namespace vo {

// The rows for `routes` (in their order), `tenants` (a route's tenant is the
// one whose id it names; a later tenant of the same id stands for an earlier)
// and `dids`, the proxy's domain rows (domain -> identifier).
std::vector<DialPlanRow> DialPlanRows(const std::vector<DIDRoute>& routes, const std::vector<Tenant>& tenants,
                                      const std::map<std::string, std::string>& dids);

}  // namespace vo
