// The tenant listing: every stored tenant with its whitelist and its DID route
// patterns, read in one transaction whatever the number of tenants.
//
// Thread-safe: yes (through the store lock).
#pragma once

#include <string>
#include <vector>

#include "store/tenants.h"
#include "store/whitelists.h"

namespace vo {

// One stored tenant with its lists.
struct ListedTenant {
  Tenant tenant;
  Whitelist whitelist;                    // as GetTenantWhitelist gives it
  WhitelistServices services;             // the services the entries can enable, likewise
  std::vector<std::string> did_patterns;  // as ListTenantDIDRoutes gives them
};

// Every stored tenant, in ListTenants' order, with its lists; raises the
// store's errors.
std::vector<ListedTenant> ListTenantsWithLists();

}  // namespace vo
