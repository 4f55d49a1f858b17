/*
 * Checks PublishedDomain: it throws when no host system adapter is set, returns the host's FQDN by
 * default, and returns the fqdn2 setting once that is stored and the settings are loaded again
 * with Init.
 */
#include "tenants/configure.h"

#include <gtest/gtest.h>

#include "host/system.h"
#include "kit/seeded_store.h"
#include "kit/swap.h"
#include "kit/unfaked.h"
#include "store/init.h"

namespace vo::testing {
namespace {

class HostName : public UnfakedSystem {
 public:
  std::string FQDN() override { return "pbxhost.example.org"; }
};

class PublishedDomainTest : public SeededStore {};

TEST_F(PublishedDomainTest, TheSecondHostDomainWhenSetElseTheHostName) {
  HostName host;
  {
    ScopedSwap<System*> none(host_system, nullptr);
    EXPECT_EQ(raised([] { PublishedDomain(); }), "no host system adapter");
  }
  ScopedSwap<System*> system_swap(host_system, &host);
  EXPECT_EQ(PublishedDomain(), "pbxhost.example.org");
  sql("replace into settings(name, value) values ('fqdn2', 'voice.example.com')");
  Init(db->fname);
  EXPECT_EQ(PublishedDomain(), "voice.example.com");
}

}  // namespace
}  // namespace vo::testing
