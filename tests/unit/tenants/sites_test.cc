// The web front's sites as the tenant layer reads them from the store
// (tenants/configure.h): which records it hands to the decisions of
// plan/site.h and what it hands the web front adapter, played by a fake that
// keeps what it is given. The texts themselves are pinned in
// tests/unit/plan/site_test.cc; their writing in tests/unit/local.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "capture.h"
#include "core/log.h"
#include "host/apache.h"
#include "kit/golden.h"
#include "kit/kit.h"
#include "kit/tenant_fixture.h"
#include "store/whitelists.h"
#include "tenants/configure.h"

namespace vo {
namespace {

std::string golden(const std::string& name) { return testing::ApacheGolden(name); }

// Keeps every site and include it is handed, in order (the store's start
// writes the alias include).
struct HandedApache : testing::UnfakedApache {
  std::vector<VirtualHost> sites;
  std::vector<std::optional<std::string>> includes;
  void GenerateAliasConfig(const std::string&) override {}
  void GenerateVirtualHost(const VirtualHost& site) override { sites.push_back(site); }
  void GenerateHostWhitelist(const std::optional<std::string>& text) override { includes.push_back(text); }
};

class SitesTest : public testing::TenantStoreTest {
 protected:
  // A stored tenant whose whitelist entries enable the web service for each
  // address (entry identifiers in the order given); returns its identifier.
  std::string tenant(const std::string& name, const std::string& ip, const std::vector<std::string>& web = {}) {
    std::string id = name + "-id";
    sql("insert into containers(uuid, name, ip4_address) values (?,?,?)", {id, name, ip});
    WhitelistServices services = GetWhitelistServices();
    Whitelist entries;
    for (size_t i = 0; i < web.size(); ++i) {
      WhitelistEntry e{id + "-w" + std::to_string(i), "", web[i], {}};
      for (const auto& s : services) e.enabled.push_back(s.name == "Web");
      entries.push_back(e);
    }
    SetTenantWhitelist(id, services, entries);
    return id;
  }
  // The host whitelist: one web-enabled entry per address, and one SSH-only entry.
  void host_whitelist(const std::vector<std::string>& web) {
    std::vector<HostWhitelistEntry> entries;
    for (const auto& a : web) entries.push_back({0, "web", a, false, true});
    entries.push_back({0, "ssh only", "203.0.113.9", true, false});
    SetHostWhitelist(entries);
  }

  HandedApache handed;

 private:
  testing::ScopedSwap<Apache*> apache_swap_{apache, &handed};
};

TEST_F(SitesTest, ATenantsSiteIsDecidedFromItsRecordsTheHostWhitelistAndTheHostDomains) {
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
      {"a host address alone restricts nothing", {}, {"203.0.113.5"}, "", "open.conf"},
      {"no entries at all: open", {}, {}, "example.org", "open-fqdn2.conf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sql("delete from containers");
    std::string id = tenant("t1", "10.199.9.11", c.tenant_web);
    host_whitelist(c.host_web);
    store->fqdn2 = c.fqdn2;
    handed.sites.clear();
    GenerateVirtualHost(id);
    ASSERT_EQ(handed.sites.size(), 1u);
    EXPECT_EQ(handed.sites[0].name, "t1");
    EXPECT_EQ(handed.sites[0].text, golden(c.golden));
  }
}

TEST_F(SitesTest, AnUnknownTenantHandsNothingAndRaisesNothing) {
  GenerateVirtualHost("no-such-tenant");
  GenerateVirtualHost("");
  EXPECT_TRUE(handed.sites.empty());
}

TEST_F(SitesTest, EveryTenantIsHandedItsSiteWhateverItsStatusAndOneWithoutAnAddressNone) {
  tenant("t1", "10.199.9.11");
  tenant("t2", "10.199.9.12", {"192.0.2.10"});
  tenant("t3", "");
  sql("update containers set status = 'stopped' where name = 't2'");
  host_whitelist({"203.0.113.5"});
  GenerateVirtualHosts();
  ASSERT_EQ(handed.sites.size(), 3u);
  std::map<std::string, std::optional<std::string>> by_name;
  for (const VirtualHost& site : handed.sites) by_name[site.name] = site.text;
  EXPECT_EQ(by_name["t1"], golden("open.conf"));
  ASSERT_TRUE(by_name["t2"]);
  EXPECT_NE(by_name["t2"]->find("\t\t\tRequire ip 192.0.2.10 203.0.113.5\n"), std::string::npos);
  EXPECT_NE(by_name["t2"]->find("\"http://10.199.9.12/\""), std::string::npos);
  EXPECT_FALSE(by_name["t3"]);
}

// A stored record that would change what the configuration says raises
// before the web front is handed anything of its tenant, after its debug line;
// the tenants before it are handed their sites.
TEST_F(SitesTest, RecordsThatWouldChangeTheConfigurationRaiseBeforeTheirSiteIsHanded) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string message;
  };
  std::vector<Case> cases = {
      {"a second host domain with a line break", [&] { store->fqdn2 = "example.org\nInclude /tmp/x"; },
       "invalid second host domain \"example.org\\nInclude /tmp/x\""},
      {"a tenant address with a blank",
       [&] { sql("update containers set ip4_address = '10.0.0.1 evil' where name = 't2'"); },
       "invalid tenant address \"10.0.0.1 evil\""},
      {"a stored web address that is not one",
       [&] { sql("update container_whitelists set address = '192.0.2.10\n</Location>' where container = 't2-id'"); },
       "invalid web whitelist address \"192.0.2.10\\n</Location>\""},
      {"a tenant name that is a path", [&] { sql("update containers set name = '../t2' where name = 't2'"); },
       "invalid tenant name \"../t2\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sql("delete from containers");
    sql("delete from container_whitelists");
    store->fqdn2 = "";
    tenant("t1", "");  // no address: handed no site, whatever else is wrong
    std::string id = tenant("t2", "10.199.9.11", {"192.0.2.10"});
    host_whitelist({"203.0.113.5"});
    c.prepare();
    handed.sites.clear();
    bool was = log::debug.exchange(true);
    std::vector<std::string> lines;
    {
      testing::Capture debug(false);
      EXPECT_EQ(testing::raised([&] { GenerateVirtualHost(id); }), c.message);
      EXPECT_TRUE(handed.sites.empty());
      EXPECT_EQ(testing::raised([&] { GenerateVirtualHosts(); }), c.message);
      for (const auto& line : debug.lines())
        if (line.find("virtual host") != std::string::npos) lines.push_back(line);
    }
    log::debug = was;
    ASSERT_EQ(handed.sites.size(), 1u);
    EXPECT_EQ(handed.sites[0].name, "t1");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Error generating virtual host for "), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(c.message)) << lines[0];
  }
}

TEST_F(SitesTest, TheHostWhitelistIncludeIsHandedItsWebAddressesOrNone) {
  host_whitelist({"203.0.113.5", "2001:db8::/32"});
  GenerateHostWhitelist();
  host_whitelist({});
  GenerateHostWhitelist();
  ASSERT_EQ(handed.includes.size(), 2u);
  EXPECT_EQ(handed.includes[0], golden("host-whitelist.conf"));
  EXPECT_FALSE(handed.includes[1]);
}

TEST_F(SitesTest, AStoredHostWebAddressThatIsNotOneRaisesBeforeAnythingIsHanded) {
  tenant("t1", "10.199.9.11", {"192.0.2.10"});
  host_whitelist({"203.0.113.5"});
  sql("update host_services set address = 'all' where http = 1");
  const std::string message = "invalid host whitelist address \"all\"";
  EXPECT_EQ(testing::raised([&] { GenerateHostWhitelist(); }), message);
  EXPECT_EQ(testing::raised([&] { GenerateVirtualHost("t1-id"); }), message);
  EXPECT_EQ(testing::raised([&] { GenerateVirtualHosts(); }), message);
  EXPECT_TRUE(handed.includes.empty());
  EXPECT_TRUE(handed.sites.empty());
}

}  // namespace
}  // namespace vo
