// The key the bridge listener's per-address bounds count a peer by: a
// tenant's stored address counts by itself, every other address of the
// bridge's network is one shared address, and addresses elsewhere are their
// own.
#include "server/peer_key.h"

#include <gtest/gtest.h>

#include <string>

namespace vo {
namespace {

class PeerKeys : public ::testing::Test {
 protected:
  // Nothing given: what the other tests of the process see.
  void TearDown() override { SetBridgePeers({}, {}); }
};

TEST_F(PeerKeys, BeforeTheTenantsAreGivenEveryAddressCountsByItself) {
  for (const char* address : {"10.199.0.1", "10.199.0.77", "127.0.0.1", "not an address"}) {
    EXPECT_EQ(PeerBoundsKey(address), address);
  }
}

TEST_F(PeerKeys, OnlyATenantsStoredAddressOfTheBridgeCountsByItself) {
  SetBridgePeers({{"10.199.0.1", 24}, {"10.198.4.1", 22}}, {"10.199.0.10", "10.199.0.11", "10.198.5.9"});
  struct Case {
    const char* address;
    const char* key;
  } cases[] = {
      {"10.199.0.10", "10.199.0.10"},                                          // tenants' own addresses
      {"10.199.0.11", "10.199.0.11"},                                          //
      {"10.198.5.9", "10.198.5.9"},                                            // on the bridge's second network
      {"10.199.0.12", kSharedBridgePeer},                                      // claimed by some container
      {"10.199.0.250", kSharedBridgePeer}, {"10.199.0.1", kSharedBridgePeer},  // the bridge's own
      {"10.198.7.255", kSharedBridgePeer}, {"10.199.0.0", kSharedBridgePeer},
      {"10.199.1.10", "10.199.1.10"},  // outside the bridge's networks
      {"10.198.8.1", "10.198.8.1"},        {"127.0.0.1", "127.0.0.1"},
      {"198.51.100.7", "198.51.100.7"},    {"", ""},
      {"10.199.0.12x", "10.199.0.12x"},
  };
  for (const Case& c : cases) EXPECT_EQ(PeerBoundsKey(c.address), c.key) << c.address;
}

TEST_F(PeerKeys, ANewViewReplacesTheOld) {
  SetBridgePeers({{"10.199.0.1", 24}}, {"10.199.0.10"});
  SetBridgePeers({{"10.199.0.1", 24}}, {"10.199.0.20"});
  EXPECT_EQ(PeerBoundsKey("10.199.0.10"), kSharedBridgePeer);
  EXPECT_EQ(PeerBoundsKey("10.199.0.20"), "10.199.0.20");
}

TEST(OnNetwork, AnAddressIsOnTheNetworkOfAnAddressWithItsPrefix) {
  struct Case {
    const char* address;
    InterfaceAddress network;
    bool on;
  } cases[] = {
      {"10.199.0.77", {"10.199.0.1", 24}, true},     {"10.199.1.77", {"10.199.0.1", 24}, false},
      {"10.199.1.77", {"10.199.0.1", 16}, true},     {"10.199.0.1", {"10.199.0.1", 32}, true},
      {"10.199.0.2", {"10.199.0.1", 32}, false},     {"10.199.0.77", {"10.199.0.1", 0}, false},
      {"10.199.0.77/24", {"10.199.0.1", 24}, false}, {"fd42::1", {"10.199.0.1", 24}, false},
      {"10.199.0.77", {"fd42::1", 64}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(OnNetwork(c.address, c.network), c.on) << c.address << " " << c.network.text();
}

}  // namespace
}  // namespace vo
