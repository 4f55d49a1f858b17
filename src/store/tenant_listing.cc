/*
 * Builds the tenant listing in one transaction. It reads the tenants first, then fetches the
 * whitelists and the DID patterns of all their identifiers in one call each, and joins the three
 * results by position.
 */
#include "store/tenant_listing.h"

#include "store/did_routes.h"

namespace vo {

std::vector<ListedTenant> ListTenantsWithLists() {
  std::vector<ListedTenant> listing;
  db->begin([&](Tx& tx) {
    std::vector<Tenant> tenants = select_tenants(tx);
    std::vector<std::string> ids;
    ids.reserve(tenants.size());
    for (const Tenant& t : tenants) ids.push_back(t.id);
    std::vector<std::pair<Whitelist, WhitelistServices>> whitelists = get_tenant_whitelists(tx, ids);
    std::vector<std::vector<std::string>> patterns = tenant_did_patterns(tx, ids);
    listing.clear();
    listing.reserve(tenants.size());
    for (size_t k = 0; k < tenants.size(); ++k) {
      // Each result is indexed in the order of ids, so entry k pairs tenants[k] with its own
      // lists.
      listing.push_back(ListedTenant{std::move(tenants[k]), std::move(whitelists[k].first),
                                     std::move(whitelists[k].second), std::move(patterns[k])});
    }
  });
  return listing;
}

}  // namespace vo
