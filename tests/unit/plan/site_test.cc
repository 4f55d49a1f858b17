// The tenants' sites and the host whitelist include as decided from the
// records handed in, pinned against the texts in tests/unit/data/apache.
#include "plan/site.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/golden.h"
#include "kit/returned.h"

namespace vo::testing {
namespace {

// Expected text of the named Apache sample file.
std::string golden(const std::string& name) { return ApacheGolden(name); }

// The id is the name with -id appended, e.g. t1 gives t1-id; only id, name and IPv4 address are
// set.
Tenant tenant(const std::string& name, const std::string& address) {
  Tenant t;
  t.id = name + "-id";
  t.name = name;
  t.ip4_address = address;
  return t;
}

// The host whitelist: one web-enabled entry per address, and one SSH-only entry.
std::vector<HostWhitelistEntry> host_whitelist(const std::vector<std::string>& web) {
  std::vector<HostWhitelistEntry> entries;
  for (const auto& a : web) entries.push_back({0, "web", a, false, true});
  entries.push_back({0, "ssh only", "203.0.113.9", true, false});
  return entries;
}

TEST(TenantSite, TheTextIsTheTemplateForEachAllowList) {
  struct Case {
    const char* what;
    std::vector<std::string> tenant_web;
    std::vector<std::string> host_web;
    std::string fqdn2;
    const char* golden;
  };
  std::vector<Case> cases = {
      {"two tenant addresses, one host address",
       {"192.0.2.10", "198.51.100.0/24"},
       {"203.0.113.5"},
       "",
       "restricted.conf"},
      {"the same with a second host domain",
       {"192.0.2.10", "198.51.100.0/24"},
       {"203.0.113.5"},
       "example.org",
       "restricted-fqdn2.conf"},
      {"an entry 0.0.0.0/0 lifts the restriction", {"192.0.2.10", "0.0.0.0/0"}, {"203.0.113.5"}, "", "open.conf"},
      {"an entry 0.0.0.0 lifts it too", {"0.0.0.0"}, {"203.0.113.5"}, "example.org", "open-fqdn2.conf"},
      {"a host address alone restricts nothing", {}, {"203.0.113.5"}, "", "open.conf"},
      {"no entries at all: open", {}, {}, "example.org", "open-fqdn2.conf"},
      {"an entry that lifts the restriction is not checked either", {"0.0.0.0/0", "any"}, {}, "", "open.conf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The host's web addresses are drawn from the whitelist first, leaving out the SSH-only entry,
    // then handed to the tenant's site.
    std::vector<std::string> host = HostWebAddresses(host_whitelist(c.host_web));
    VirtualHost site = TenantSite("host.example.test", c.fqdn2, tenant("t1", "10.199.9.11"), c.tenant_web, host);
    // The site is named after the tenant's name, not its id.
    EXPECT_EQ(site.name, "t1");
    ASSERT_TRUE(site.text);
    EXPECT_EQ(*site.text, golden(c.golden));
  }
}

TEST(TenantSite, ATenantWithoutAnAddressGetsNoSiteWhateverElseItHolds) {
  // Without an address no text is made, and the bad second domain and the all entry go unchecked,
  // so nothing is raised.
  VirtualHost site = TenantSite("host.example.test", "example.org\nInclude /tmp/x", tenant("t1", ""), {"all"}, {});
  EXPECT_EQ(site.name, "t1");
  EXPECT_FALSE(site.text);
}

// Records that would change what the configuration says are refused.
TEST(TenantSite, RecordsThatWouldChangeTheConfigurationAreRefused) {
  struct Case {
    const char* what;
    std::string fqdn2;
    Tenant tenant;
    std::vector<std::string> tenant_web;
    std::vector<std::string> host_web;
    std::string message;
  };
  Tenant good = tenant("t1", "10.199.9.11");
  // The last two cases pin the order: the name is checked before the second host domain, and that
  // before the address and web entries. Messages quote the value with escapes, so a line break
  // shows as \n.
  std::vector<Case> cases = {
      {"a second host domain with a line break",
       "example.org\nInclude /tmp/x",
       good,
       {"192.0.2.10"},
       {},
       "invalid second host domain \"example.org\\nInclude /tmp/x\""},
      {"a tenant address with a blank",
       "",
       tenant("t1", "10.0.0.1 evil"),
       {},
       {},
       "invalid tenant address \"10.0.0.1 evil\""},
      {"a tenant address that is a network",
       "",
       tenant("t1", "10.0.0.0/24"),
       {},
       {},
       "invalid tenant address \"10.0.0.0/24\""},
      {"an IPv6 tenant address", "", tenant("t1", "2001:db8::1"), {}, {}, "invalid tenant address \"2001:db8::1\""},
      {"a web address that is not one",
       "",
       good,
       {"192.0.2.10\n</Location>"},
       {},
       "invalid web whitelist address \"192.0.2.10\\n</Location>\""},
      {"a host web address that is not one, behind the tenant's",
       "",
       good,
       {"192.0.2.10"},
       {"all"},
       "invalid web whitelist address \"all\""},
      {"a tenant name that is a path", "", tenant("../t1", "10.199.9.11"), {}, {}, "invalid tenant name \"../t1\""},
      {"the name is checked first",
       "a\nb",
       tenant("../t1", "bad address"),
       {"bad"},
       {},
       "invalid tenant name \"../t1\""},
      {"then the second host domain",
       "a\nb",
       tenant("t1", "bad address"),
       {"bad"},
       {},
       "invalid second host domain \"a\\nb\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The message of the error raised is compared; the site a call would build is discarded.
    EXPECT_EQ(raised([&] { TenantSite("host.example.test", c.fqdn2, c.tenant, c.tenant_web, c.host_web); }), c.message);
  }
}

TEST(HostWhitelistInclude, ListsTheWebAddressesInOrderOrNoneWithoutThem) {
  // Only web entries go into the include, in their order and with IPv6 networks kept, while the
  // SSH-only entry is left out.
  std::optional<std::string> include = HostWhitelistInclude(host_whitelist({"203.0.113.5", "2001:db8::/32"}));
  ASSERT_TRUE(include);
  EXPECT_EQ(*include, golden("host-whitelist.conf"));
  EXPECT_EQ(HostWebAddresses(host_whitelist({"203.0.113.5", "2001:db8::/32"})),
            (std::vector<std::string>{"203.0.113.5", "2001:db8::/32"}));
  // With no web entries, or no entries at all, there is no include.
  EXPECT_FALSE(HostWhitelistInclude(host_whitelist({})));
  EXPECT_FALSE(HostWhitelistInclude({}));
}

TEST(HostWhitelistInclude, AWebAddressThatIsNotOneIsRefusedAndAnSshOneIsNotRead) {
  std::vector<HostWhitelistEntry> entries = host_whitelist({"203.0.113.5", "all"});
  // Here the message names the host whitelist, unlike the web whitelist wording when the same
  // address reaches TenantSite as plain text.
  EXPECT_EQ(raised([&] { HostWhitelistInclude(entries); }), "invalid host whitelist address \"all\"");
  EXPECT_EQ(raised([&] { HostWebAddresses(entries); }), "invalid host whitelist address \"all\"");
  // An SSH-only entry's address is never read, so even text that is no address raises nothing.
  entries = {{0, "ssh only", "not an address", true, false}};
  EXPECT_FALSE(HostWhitelistInclude(entries));
}

}  // namespace
}  // namespace vo::testing
