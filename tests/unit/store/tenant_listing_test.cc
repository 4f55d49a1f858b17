#include "store/tenant_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/seeded_store.h"
#include "store/did_routes.h"

namespace vo {
namespace {

using testing::SeededStore;

class TenantListing : public SeededStore {
 protected:
  static WhitelistEntry entry(const std::string& address, std::vector<bool> enabled) {
    WhitelistEntry e;
    e.address = address;
    e.enabled = std::move(enabled);
    return e;
  }

  // The lists as the single reads give them, in one comparable form.
  static std::string lists(const Whitelist& entries, const WhitelistServices& services,
                           const std::vector<std::string>& patterns) {
    return nlohmann::json{{"entries", entries}, {"services", services}, {"patterns", patterns}}.dump();
  }
};

TEST_F(TenantListing, EveryTenantHasTheListsItsSingleReadsGive) {
  // Global services of one name (their order falls to the identifier), own
  // services of two tenants with a name in common, entries with and without
  // links, a link to a service that is gone, and DID routes of two tenants.
  SetWhitelistServices(
      {WhitelistService{"", "Alt", 9000}, WhitelistService{"", "Alt", 8000}, WhitelistService{"", "Alt", 7000}});
  WhitelistServices global = GetWhitelistServices();
  std::string alpha = add_tenant("alpha", "", "10.199.0.10");
  std::string beta = add_tenant("beta", "", "10.199.0.11");
  std::string gamma = add_tenant("gamma");
  WhitelistServices alpha_services = global;
  alpha_services.push_back(WhitelistService{"", "Admin", 8443});
  alpha_services.push_back(WhitelistService{"", "Prov", 8080});
  std::vector<bool> flags(alpha_services.size(), false);
  flags[0] = flags[5] = flags.back() = true;
  SetTenantWhitelist(alpha, alpha_services, {entry("192.0.2.1", flags), entry("192.0.2.2", {true})});
  WhitelistServices beta_services = global;
  beta_services.push_back(WhitelistService{"", "Admin", 9443});
  SetTenantWhitelist(beta, beta_services, {entry("198.51.100.7", std::vector<bool>(beta_services.size(), true))});
  sql("insert into container_whitelists (uuid, container, description, address) values ('e1', ?, '', '9.9.9.9')",
      {gamma});
  sql("insert into whitelist_service_mappings (whitelist, service) values ('e1', 'gone')");
  SetDIDRoutes({{alpha, "0049*"}, {beta, "0033*"}, {alpha, "0044*"}});

  std::vector<ListedTenant> listing = ListTenantsWithLists();
  std::vector<Tenant> tenants = ListTenants();
  ASSERT_EQ(listing.size(), 3u);
  ASSERT_EQ(tenants.size(), 3u);
  for (size_t k = 0; k < listing.size(); ++k) {
    const ListedTenant& listed = listing[k];
    SCOPED_TRACE(listed.tenant.name);
    EXPECT_EQ(listed.tenant.id, tenants[k].id);
    EXPECT_EQ(listed.tenant.name, tenants[k].name);
    auto [entries, services] = GetTenantWhitelist(listed.tenant.id);
    EXPECT_EQ(lists(listed.whitelist, listed.services, listed.did_patterns),
              lists(entries, services, ListTenantDIDRoutes(listed.tenant.id)));
  }
  // The fixture is what it says: alpha's own services and routes are its own.
  for (const ListedTenant& listed : listing) {
    if (listed.tenant.id != alpha) continue;
    EXPECT_EQ(listed.services.size(), global.size() + 2);
    EXPECT_EQ(listed.whitelist.size(), 2u);
    EXPECT_EQ(listed.did_patterns, (std::vector<std::string>{"0049*", "0044*"}));
  }
}

TEST_F(TenantListing, AStoreWithoutTenantsListsNone) { EXPECT_TRUE(ListTenantsWithLists().empty()); }

}  // namespace
}  // namespace vo
