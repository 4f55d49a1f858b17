/*
 * Checks that the dial plan and the firewall rules are built from what the store holds.
 * RebuildDialPlan hands the proxy adapter the did_routes_enabled flag and a DialPlan callable,
 * which turns the stored routes into rows using the proxy's map from tenant name to its value.
 * StoredFirewallRules fills a given rules text with the tenants' forwardings and the interface
 * setting.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "host/kamailio.h"
#include "kit/seeded_store.h"
#include "kit/swap.h"
#include "kit/unfaked.h"
#include "store/did_routes.h"
#include "store/settings.h"
#include "tenants/dial_plan.h"
#include "tenants/firewall.h"

namespace vo::testing {
namespace {

// The SIP proxy's dial plan rebuild as a recording: whether the rows were to
// be written, and the rows the caller made of the proxy's domain rows.
class PlannedKamailio : public UnfakedKamailio {
 public:
  std::map<std::string, std::string> dids;
  std::vector<std::pair<bool, std::vector<DialPlanRow>>> applied;
  // The plan is called only when enabled, so a disabled rebuild records an empty row list.
  void ApplyDID(bool enabled, const DialPlan& plan) override {
    applied.emplace_back(enabled, enabled ? plan(dids) : std::vector<DialPlanRow>{});
  }
};

class HostRules : public SeededStore {};

TEST_F(HostRules, TheDialPlanIsMadeOfTheStoredRoutesAndTenantsWhileDIDRoutingIsOn) {
  PlannedKamailio proxy;
  proxy.dids = {{"acme", "7"}, {"beta", "8"}};
  ScopedSwap<Kamailio*> use_proxy(kamailio, &proxy);
  std::string acme = add_tenant("acme"), beta = add_tenant("beta");
  SetDIDRoutes({{acme, "4930*"}, {"no-such-tenant", "4930100"}, {beta, "4930123"}});
  // Only "1" enables; "0" and "" both disable, yet every rebuild still calls ApplyDID exactly
  // once.
  for (const std::string enabled : {"1", "0", ""}) {
    SetSetting("did_routes_enabled", enabled);
    proxy.applied.clear();
    RebuildDialPlan();
    ASSERT_EQ(proxy.applied.size(), 1u) << enabled;
    EXPECT_EQ(proxy.applied[0].first, enabled == "1") << enabled;
  }
  SetSetting("did_routes_enabled", "1");
  proxy.applied.clear();
  RebuildDialPlan();
  const std::vector<DialPlanRow> rows = proxy.applied.at(0).second;
  // The route of an unknown tenant gives no row; the other two keep their stored order and take
  // their last field from proxy.dids by tenant name.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (DialPlanRow{1, 2, 2, "4930*", 0, "", "", "7"}));
  EXPECT_EQ(rows[1], (DialPlanRow{1, 1, 2, "4930123", 0, "", "", "8"}));
}

TEST_F(HostRules, TheFirewallRulesAreMadeOfTheStoredForwardingsAndTheInterfaceSetting) {
  add_tenant("acme", "", "10.199.0.5");
  SetSetting("interface", "ens3");
  const std::string rules = StoredFirewallRules("*filter\nCOMMIT\n*nat\nCOMMIT\n");
  EXPECT_NE(rules.find("-I FORWARD -p tcp -d 10.199.0.5 -j qz-forward-acme"), std::string::npos) << rules;
  EXPECT_NE(rules.find("-A PREROUTING -i ens3 -p tcp -j qz-nat"), std::string::npos) << rules;
  // Without the mappings table the build raises instead of returning partial rules.
  sql("drop table network_mappings");
  EXPECT_NE(raised([] { StoredFirewallRules("*filter\nCOMMIT\n"); }), "");
}

}  // namespace
}  // namespace vo::testing
