/*
 * Builds one listing of every tenant with its whitelist, whitelist services and DID patterns, all
 * read in a single transaction so they agree with each other.
 */
#include "store/container_listing.h"

#include "store/did_routes.h"

namespace vo {

std::vector<ListedContainer> ListContainersWithLists() {
  std::vector<ListedContainer> listing;
  db->begin([&](Tx& tx) {
    std::vector<Container> tenants = select_containers(tx);
    std::vector<std::string> ids;
    ids.reserve(tenants.size());
    for (const Container& t : tenants) ids.push_back(t.id);
    std::vector<std::pair<Whitelist, WhitelistServices>> whitelists = get_container_whitelists(tx, ids);
    std::vector<std::vector<std::string>> patterns = container_did_patterns(tx, ids);
    listing.clear();
    listing.reserve(tenants.size());
    // Relies on both helpers returning one entry per id, in the order of `ids`, so index k pairs
    // each tenant with its own lists.
    for (size_t k = 0; k < tenants.size(); ++k) {
      listing.push_back(ListedContainer{std::move(tenants[k]), std::move(whitelists[k].first),
                                        std::move(whitelists[k].second), std::move(patterns[k])});
    }
  });
  return listing;
}

}  // namespace vo
