// Firewall: the host's iptables rules that publish tenant service ports on the
// external interface (NAT chain "qz-nat") and admit only whitelisted sources
// (one chain "qz-forward-NAME" per tenant).
//
// Thread-safe: Apply holds the adapter's one lock for a whole rebuild and asks
// for the new rule set under it, so rebuilds from task bodies and request
// threads never interleave, and a rule set made from records read earlier is
// never loaded after one made from records read later. The lock is taken
// before whatever the rule set is made from (the store's lock) and never the
// other way round. GetInterfaces holds no lock. Raises or returns: both
// operations raise.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace vo {

// One host interface as the console and the API show it.
struct IfaceInfo {
  std::string name;       // JSON "name"
  std::string addresses;  // JSON "addresses": "(192.0.2.7/24,198.51.100.1/24)", "()" when none
};

// The rule set to load, made from the rules saved on the host (what
// "iptables-save" printed, with an empty nat and filter table added where it
// had none); what it raises ends the rebuild before anything is loaded.
using FirewallRules = std::function<std::string(const std::string& saved)>;

class Firewall {
 public:
  virtual ~Firewall() = default;
  // Rebuilds the rules: saves the host's current rule set, loads the set that
  // `rules` makes of it and saves that to /etc/iptables/rules.v4 (mode 0664).
  // `rules` keeps the rules of other programs (tenants/firewall.h makes them
  // from the store). On a refused rule set or a failed save the saved rules
  // are loaded again (and written back to the file), then the failure is
  // raised.
  virtual void Apply(const FirewallRules& rules) = 0;
  // The host's interfaces in the system's order, without "lo", "lxdbr0" and
  // "veth*", each with its IPv4 addresses; raises when they cannot be read.
  virtual std::vector<IfaceInfo> GetInterfaces() = 0;
};

// Forwards every operation to another adapter: a test derives from it and
// overrides the one operation it wants to fail or observe, keeping the rest real.
class FirewallWrapper : public Firewall {
 public:
  explicit FirewallWrapper(Firewall* target) : target_(target) {}
  Firewall* target() const { return target_; }

  void Apply(const FirewallRules& rules) override { target_->Apply(rules); }
  std::vector<IfaceInfo> GetInterfaces() override { return target_->GetInterfaces(); }

 private:
  Firewall* target_;
};

// The process-wide firewall adapter; set at start-up (tests swap in fakes).
extern Firewall* firewall;

// Set while the loaded rules may not follow the store: a rebuild through
// RebuildFirewall (tenants/firewall.h) failed (or is under way). Whoever
// rebuilds next through it clears it; the settings change and the container scan rebuild while it is
// set, so a failed rebuild is made again instead of leaving, say, the rules of
// a removed tenant to an address that LXD may hand to another one.
extern std::atomic<bool> firewall_stale;

}  // namespace vo
