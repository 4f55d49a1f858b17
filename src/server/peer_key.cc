/*
 * Keeps a process-wide snapshot of the bridge networks and tenant addresses. SetBridgePeers builds
 * a new snapshot and swaps it in whole under peers_lock. PeerBoundsKey copies the pointer under
 * the lock and reads the snapshot outside it, so a replacement never changes a view that is in
 * use.
 */
#include "server/peer_key.h"

#include <arpa/inet.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace vo {
namespace {

struct network {
  // base is stored already masked, so a match costs one AND and one compare.
  uint32_t base = 0;
  uint32_t mask = 0;
};

struct bridge_peers {
  std::vector<network> networks;
  std::set<std::string> tenants;
};

std::mutex peers_lock;
std::shared_ptr<const bridge_peers> peers;  // null until given

std::optional<uint32_t> ipv4(const std::string& text) {
  in_addr parsed{};
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return std::nullopt;
  // The result is in host byte order, so masks from mask_of apply to it directly.
  return ntohl(parsed.s_addr);
}

uint32_t mask_of(int prefix_length) {
  if (prefix_length <= 0) return 0;
  // Shifting a 32-bit value by 32 is undefined, so that case is handled separately. For example,
  // 24 gives ~((1 << 8) - 1) = 0xffffff00.
  if (prefix_length >= 32) return 0xffffffffu;
  return ~((uint32_t{1} << (32 - prefix_length)) - 1);
}

}  // namespace

void SetBridgePeers(const std::vector<InterfaceAddress>& bridge_networks, const std::set<std::string>& tenants) {
  auto view = std::make_shared<bridge_peers>();
  for (const InterfaceAddress& a : bridge_networks) {
    auto ip = ipv4(a.ip);
    // Entries that are not IPv4 addresses are skipped.
    if (!ip) continue;
    uint32_t mask = mask_of(a.prefix_length);
    view->networks.push_back({*ip & mask, mask});
  }
  view->tenants = tenants;
  std::lock_guard guard(peers_lock);
  peers = std::move(view);
}

bool OnNetwork(const std::string& address, const InterfaceAddress& network) {
  auto ip = ipv4(address);
  auto base = ipv4(network.ip);
  if (!ip || !base || network.prefix_length <= 0) return false;
  uint32_t mask = mask_of(network.prefix_length);
  return (*ip & mask) == (*base & mask);
}

std::string PeerBoundsKey(const std::string& address) {
  std::shared_ptr<const bridge_peers> view;
  {
    std::lock_guard guard(peers_lock);
    view = peers;
  }
  if (!view) return address;
  auto ip = ipv4(address);
  if (!ip) return address;
  for (const network& n : view->networks) {
    if ((*ip & n.mask) != n.base) continue;
    // The first network that contains the address decides the key.
    return view->tenants.contains(address) ? address : kSharedBridgePeer;
  }
  return address;
}

}  // namespace vo
