// The slowing of repeated failed logins: five failures a minute are free,
// then each attempt waits, doubling to the longest wait; attempts sent at once
// take turns; other addresses and old failures slow nothing.
#include "auth/login_throttle.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/peer_key.h"

namespace vo {
namespace {

using std::chrono::milliseconds;
using Clock = LoginThrottle::Clock;

TEST(LoginThrottle, FiveFailuresAreFreeThenTheWaitDoublesUpToItsLongest) {
  LoginThrottle throttle;
  Clock::time_point now{};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(throttle.Turn("192.0.2.1", now), milliseconds(0));
    throttle.Failed("192.0.2.1", now);
  }
  std::vector<milliseconds> waits;
  for (int i = 0; i < 6; ++i) {
    milliseconds wait = throttle.Turn("192.0.2.1", now);
    waits.push_back(wait);
    now += wait;  // the attempt runs at its turn and fails
    throttle.Failed("192.0.2.1", now);
  }
  EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(500), milliseconds(1000), milliseconds(2000),
                                              milliseconds(4000), milliseconds(4000), milliseconds(4000)}));
  // Another address is not slowed.
  EXPECT_EQ(throttle.Turn("192.0.2.2", now), milliseconds(0));
  // A minute after the last failures, nothing waits any more.
  now += std::chrono::seconds(61);
  EXPECT_EQ(throttle.Turn("192.0.2.1", now), milliseconds(0));
}

TEST(LoginThrottle, AttemptsSentAtOnceTakeTurns) {
  LoginThrottle throttle;
  Clock::time_point now{};
  for (int i = 0; i < 5; ++i) throttle.Failed("192.0.2.1", now);
  std::vector<milliseconds> waits;
  for (int i = 0; i < 4; ++i) waits.push_back(throttle.Turn("192.0.2.1", now));
  EXPECT_EQ(waits,
            (std::vector<milliseconds>{milliseconds(500), milliseconds(1000), milliseconds(1500), milliseconds(2000)}));
}

TEST(LoginThrottle, TheAddressIsTheClientsOwnWithoutPortOrForgedForwarding) {
  EXPECT_EQ(ThrottleAddress("10.199.0.5:41000"), "10.199.0.5");
  EXPECT_EQ(ThrottleAddress("10.199.0.5"), "10.199.0.5");
  EXPECT_EQ(ThrottleAddress("1.2.3.4, 198.51.100.7"), "198.51.100.7");
  EXPECT_EQ(ThrottleAddress("2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(ThrottleAddress("[2001:db8::1]:443"), "2001:db8::1");
  // A forged first value shares the record of the address the front web server added.
  LoginThrottle throttle;
  Clock::time_point now{};
  for (int i = 0; i < 5; ++i) throttle.Failed("forged-" + std::to_string(i) + ", 198.51.100.7", now);
  EXPECT_GT(throttle.Turn("198.51.100.7", now), milliseconds(0));
}

// A container that claims address after address of the bridge gains no
// tries: the addresses that are no tenant's are slowed together.
TEST(LoginThrottle, AddressesOfTheBridgeThatAreNoTenantsAreSlowedTogether) {
  SetBridgePeers({{"10.199.0.1", 24}}, {"10.199.0.10"});
  LoginThrottle throttle;
  Clock::time_point now{};
  for (int i = 0; i < 5; ++i) throttle.Failed("10.199.0." + std::to_string(100 + i) + ":40000", now);
  EXPECT_GT(throttle.Turn("10.199.0.200:40000", now), milliseconds(0));
  EXPECT_GT(throttle.Turn("10.199.0.1", now), milliseconds(0));
  // The tenant's own address and other hosts are not slowed.
  EXPECT_EQ(throttle.Turn("10.199.0.10:40000", now), milliseconds(0));
  EXPECT_EQ(throttle.Turn("192.0.2.1", now), milliseconds(0));
  SetBridgePeers({}, {});
}

}  // namespace
}  // namespace vo
