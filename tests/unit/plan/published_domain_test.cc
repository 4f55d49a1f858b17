/*
 * Checks that the published domain is the second host domain when that is non-empty, and otherwise
 * the host name, which is asked for only in that case.
 */
#include "plan/published_domain.h"

#include <gtest/gtest.h>

namespace vo::testing {
namespace {

TEST(PublishedDomain, TheSecondHostDomainWhenSetElseTheHostNameAskedOnlyThen) {
  int asked = 0;
  auto host = [&] {
    ++asked;
    return std::string("pbxhost.example.org");
  };
  EXPECT_EQ(PublishedDomain("", host), "pbxhost.example.org");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(PublishedDomain("voice.example.com", host), "voice.example.com");
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace vo::testing
