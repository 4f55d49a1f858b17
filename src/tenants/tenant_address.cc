#include "tenants/tenant_address.h"

#include <mutex>
#include <utility>

#include "core/error.h"
#include "core/log.h"
#include "core/util.h"
#include "server/peer_key.h"

namespace vo {
namespace {

bool on_bridge(const AddressView& view, const std::string& address) {
  for (const InterfaceAddress& network : view.bridge) {
    if (OnNetwork(address, network)) return true;
  }
  return false;
}

// Why a reported address is not taken for tenant `id`; empty when it may be.
std::string refusal(const AddressView& view, const std::string& id, const std::string& address) {
  // A plain IPv4 address: no IPv6 one, no network.
  if (!Valid::IPAddress(address) || address.find_first_of(":/") != std::string::npos ||
      (!view.bridge.empty() && !on_bridge(view, address))) {
    return "outside the bridge's network";
  }
  if (view.host.contains(address)) return "an address of the host";
  auto held = view.held.find(address);
  if (held != view.held.end() && held->second != id) return "stored for another tenant";
  return "";
}

// Once per tenant and address for the life of the process, while fewer than
// kRememberedRefusals are remembered: past them the memory starts afresh, so
// a tenant claiming address after address holds no more than that, and its
// records come at most once a scan.
void report_refused(const std::string& id, const std::string& name, const std::string& address, const std::string& kept,
                    const std::string& why) {
  static std::mutex lock;
  static std::set<std::pair<std::string, std::string>> reported;
  {
    std::lock_guard guard(lock);
    if (reported.size() >= kRememberedRefusals) reported.clear();
    // A container not yet stored is known by its name.
    if (!reported.emplace(id.empty() ? "name " + name : id, address).second) return;
  }
  log::Warn(ordered_json{{"category", "SECURITY"},
                         {"event", "tenant-address-refused"},
                         {"uuid", id},
                         {"name", name},
                         {"address", address},
                         {"reason", why},
                         {"kept", kept}},
            "the address a tenant's container reports is not taken");
}

}  // namespace

AddressView ReadAddressView(const std::vector<Tenant>& tenants) {
  AddressView view;
  for (const NetworkInterface& i : host_system->NetworkInterfaces()) {
    for (const InterfaceAddress& a : i.addrs) {
      if (a.ip.find(':') != std::string::npos) continue;
      view.host.insert(a.ip);
      if (i.name == kTenantBridge) view.bridge.push_back(a);
    }
  }
  for (const Tenant& t : tenants) {
    if (!t.ip4_address.empty()) view.held.emplace(t.ip4_address, t.id);
  }
  return view;
}

std::string AcceptedAddress(AddressView& view, const std::string& id, const std::string& name,
                            const std::string& stored, const std::string& address, bool given) {
  if (address == stored) return stored;
  // The address LXD gave, or none at all, is the container's own.
  if (!address.empty() && !given) {
    if (std::string why = refusal(view, id, address); !why.empty()) {
      report_refused(id, name, address, stored, why);
      return stored;
    }
  }
  if (!stored.empty()) {
    auto held = view.held.find(stored);
    if (held != view.held.end() && held->second == id) view.held.erase(held);
  }
  if (!address.empty()) view.held[address] = id;
  return address;
}

std::string AcceptedAddressOf(const std::string& id, const std::string& name, const std::string& address) {
  std::vector<Tenant> tenants = ListTenants();
  std::string stored;
  for (const Tenant& t : tenants) {
    if (t.id == id) stored = t.ip4_address;
  }
  AddressView view = ReadAddressView(tenants);
  return AcceptedAddress(view, id, name, stored, address, false);
}

void PublishTenantAddresses() noexcept {
  Error failed = AsError([] {
    AddressView view = ReadAddressView(ListTenants());
    std::set<std::string> tenants;
    for (const auto& [address, id] : view.held) tenants.insert(address);
    SetBridgePeers(view.bridge, tenants);
  });
  if (failed) log::Debug("The bridge listener keeps its view of the tenants' addresses: %v", *failed);
}

}  // namespace vo
