/*
 * Checks the rows built for the proxy's dial plan table from tenant routes, the stored tenants and
 * the proxy's domain rows. Each row is flattened to one pipe-joined text, and that list is
 * compared with the expected one.
 */
#include "plan/dial_plan.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vo {
namespace {

// The rows as the proxy's table holds them, one text per row.
std::vector<std::string> texts(const std::vector<DialPlanRow>& rows) {
  std::vector<std::string> out;
  for (const DialPlanRow& r : rows) {
    // Fields in order dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs, so
    // 1|3|2|4930*|0|||7 is priority 3, pattern 4930* and attributes 7.
    out.push_back(std::to_string(r.dpid) + "|" + std::to_string(r.pr) + "|" + std::to_string(r.match_op) + "|" +
                  r.match_exp + "|" + std::to_string(r.match_len) + "|" + r.subst_exp + "|" + r.repl_exp + "|" +
                  r.attrs);
  }
  return out;
}

Tenant tenant(const std::string& id, const std::string& name) {
  Tenant t;
  t.id = id;
  t.name = name;
  return t;
}

TEST(DialPlan, OneRowPerRouteOfAStoredTenantInStoreOrderRankedBySpecificity) {
  const std::vector<Tenant> tenants = {tenant("id-acme", "acme"), tenant("id-beta", "beta"),
                                       tenant("id-gamma", "gamma")};
  // The proxy's domain rows: gamma has rows under its domain, none named
  // exactly like it.
  const std::map<std::string, std::string> dids = {
      {"acme", "7"}, {"acme.example.com", "7"}, {"10.199.0.5", "7"}, {"beta", "8"}, {"gamma.example.com", "9"}};
  struct Case {
    std::string what;
    std::vector<DIDRoute> routes;
    std::vector<std::string> rows;
  };
  // Attributes come from the domain row keyed by the tenant's name: acme gives 7 and beta 8, while
  // gamma, found only under gamma.example.com, gives none.
  const std::vector<Case> cases = {
      {"the priority follows the patterns, not the order they were stored in; a route of a tenant that is gone "
       "is left out and takes no rank; a tenant without a domain row of its name gets empty attributes",
       {{"id-acme", "4930*"},
        {"id-beta", "4930123"},
        {"id-gone", "4930100"},
        {"id-acme", "49301*"},
        {"id-gamma", "4940*"}},
       {"1|3|2|4930*|0|||7", "1|1|2|4930123|0|||8", "1|2|2|49301*|0|||7", "1|4|2|4940*|0|||"}},
      {"equal patterns share their priority",
       {{"id-beta", "49?"}, {"id-acme", "49?"}, {"id-acme", "491"}},
       {"1|2|2|49?|0|||8", "1|2|2|49?|0|||7", "1|1|2|491|0|||7"}},
      {"routes only of tenants that are gone make no rows", {{"id-gone", "49*"}}, {}},
      {"no routes, no rows", {}, {}},
  };
  for (const Case& c : cases) {
    // In the first case the ranks trace as 4930123 first, 49301* second, 4930* third and 4940*
    // fourth, while the rows keep the stored order of the routes.
    EXPECT_EQ(texts(DialPlanRows(c.routes, tenants, dids)), c.rows) << c.what;
  }
}

TEST(DialPlan, WithoutTheProxysDomainRowsEveryRowHasEmptyAttributes) {
  // With an empty domain map the one route still becomes a row ranked 1.
  EXPECT_EQ(texts(DialPlanRows({{"id-acme", "49*"}}, {tenant("id-acme", "acme")}, {})),
            (std::vector<std::string>{"1|1|2|49*|0|||"}));
}

}  // namespace
}  // namespace vo
