/*
 * Gives the firewall adapter a rule builder that reads the store only when called, and brackets a
 * rebuild with the stale flag.
 */
#include "tenants/firewall.h"

#include "host/firewall.h"
#include "plan/firewall_rules.h"
#include "store/settings.h"
#include "store/settings_keys.h"
#include "store/whitelists.h"

namespace vo {

std::string StoredFirewallRules(const std::string& saved) {
  std::vector<tenant_forwarding> tenants = TenantForwardings();
  std::string interface = GetSetting(setting::kInterface);
  return GenerateFirewallRules(saved, tenants, interface);
}

void ApplyFirewall() { firewall->Apply(StoredFirewallRules); }

void RebuildFirewall() {
  firewall_stale = true;
  ApplyFirewall();
  // This line is skipped when ApplyFirewall raises, so the flag stays set.
  firewall_stale = false;
}

}  // namespace vo
