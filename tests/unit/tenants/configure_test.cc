// A tenant's first configuration and the rename of its container
// (tenants/configure.h): what the two steps ask of the web front, the
// container adapter and the SIP proxy adapter, and in which order, with the
// adapters played by fakes that write each call into one journal. The
// adapter's own part (the container's start, proxy file, address and rename
// inside it) is tested with the adapter in tests/unit/local.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/apache.h"
#include "host/kamailio.h"
#include "host/lxc.h"
#include "host/system.h"
#include "kit/fakes.h"
#include "kit/seeded_store.h"
#include "kit/swap.h"
#include "kit/unfaked.h"
#include "store/db.h"
#include "store/did_routes.h"
#include "tenants/configure.h"

namespace vo {
namespace {

using ::testing::ElementsAre;
using CallJournal = std::vector<std::string>;

// Knows which tenants have an enabled site.
class Sites : public testing::FakeApache {
 public:
  std::set<std::string> enabled;
  bool HasSite(const std::string& name) override { return enabled.count(name) > 0; }
};

// The container's part: Configure gives `address`, and both steps raise
// `error` when it is set.
class Containers : public testing::UnfakedLXC {
 public:
  explicit Containers(CallJournal& journal) : journal_(journal) {}
  std::string address = "10.199.0.20";
  Error error;

  std::string Configure(const std::string& name, const std::string& domain) override {
    journal_.push_back("lxc configure " + name + " " + domain);
    if (error) throw *error;
    return address;
  }
  void Rename(const std::string& old_name, const std::string& new_name, const std::string& domain) override {
    journal_.push_back("lxc rename " + old_name + " " + new_name + " " + domain);
    if (error) throw *error;
  }

 private:
  CallJournal& journal_;
};

// SIP rows: GetRows finds `rows`; GetDomain answers "not configured" unless
// `domain` is set.
class SipRows : public testing::UnfakedKamailio {
 public:
  explicit SipRows(CallJournal& journal) : journal_(journal) {}
  std::map<std::string, KamailioRows> rows;
  std::string domain;
  Error create_error, rename_error;

  void ApplyDID(bool, const DialPlan&) override { journal_.push_back("sip apply-did"); }
  std::map<std::string, KamailioRows> GetRows(const std::vector<std::string>& names) override {
    std::map<std::string, KamailioRows> found;
    for (const std::string& n : names) {
      journal_.push_back("sip rows " + n);
      if (rows.count(n)) found[n] = rows[n];
    }
    return found;
  }
  void CreateDomain(const std::string& n, const std::string& d, const std::string& a) override {
    journal_.push_back("sip create " + n + " " + d + " " + a);
    if (create_error) throw *create_error;
  }
  KamailioDomain GetDomain(const std::string& n) override {
    journal_.push_back("sip get " + n);
    if (domain.empty()) return {"", KamailioNotConfiguredError(n)};
    return {domain, std::nullopt};
  }
  // The names of `rows` whose domains hold the address; a read, not journaled.
  std::vector<std::string> NamesOnAddress(const std::string& a) override {
    std::vector<std::string> names;
    for (const auto& [n, r] : rows)
      if (std::find(r.domains.begin(), r.domains.end(), a) != r.domains.end()) names.push_back(n);
    return names;
  }
  void RenameDomain(const std::string& o, const std::string& n, const std::string& d) override {
    journal_.push_back("sip rename " + o + " " + n + " " + d);
    if (rename_error) throw *rename_error;
  }
  Error RemoveDomain(const std::string& n) override {
    journal_.push_back("sip remove " + n);
    rows.erase(n);
    return std::nullopt;
  }

 private:
  CallJournal& journal_;
};

class HostName : public testing::UnfakedSystem {
 public:
  std::string FQDN() override { return "pbxhost.example.org"; }
};

class TenantSteps : public testing::SeededStore {
 protected:
  void SetUp() override {
    SeededStore::SetUp();
    db->fqdn2 = "";
    apache_swap_.emplace(apache, &sites);
    lxc_swap_.emplace(lxc, &containers);
    kamailio_swap_.emplace(kamailio, &sip);
    system_swap_.emplace(host_system, &host);
  }
  void TearDown() override {
    system_swap_.reset();
    kamailio_swap_.reset();
    lxc_swap_.reset();
    apache_swap_.reset();
    SeededStore::TearDown();
  }

  // Rows of `name` under `domain` that route to `address`.
  static KamailioRows rows_at(const std::string& domain, const std::string& address,
                              const std::vector<std::string>& extra_domains = {}) {
    KamailioRows r{domain, {"acme", "acme." + domain, address}, {"sip:" + address + ":5060"}};
    for (const std::string& e : extra_domains) r.domains.push_back(e);
    return r;
  }

  CallJournal journal;
  Sites sites;
  Containers containers{journal};
  SipRows sip{journal};
  HostName host;

 private:
  std::optional<testing::ScopedSwap<Apache*>> apache_swap_;
  std::optional<testing::ScopedSwap<LXC*>> lxc_swap_;
  std::optional<testing::ScopedSwap<Kamailio*>> kamailio_swap_;
  std::optional<testing::ScopedSwap<System*>> system_swap_;
};

TEST_F(TenantSteps, ATenantWithItsSiteIsLeftAlone) {
  sites.enabled.insert("acme");
  ConfigureTenant("acme");
  EXPECT_TRUE(journal.empty());
}

TEST_F(TenantSteps, TheContainerIsConfiguredUnderTheSecondHostDomainOrTheHostNameAndTheRowsRouteToItsAddress) {
  ConfigureTenant("acme");
  EXPECT_THAT(journal, ElementsAre("lxc configure acme pbxhost.example.org", "sip rows acme",
                                   "sip create acme pbxhost.example.org 10.199.0.20"));

  journal.clear();
  db->fqdn2 = "voice.example.com";
  containers.address = "10.199.0.21";
  ConfigureTenant("acme");
  EXPECT_THAT(journal, ElementsAre("lxc configure acme voice.example.com", "sip rows acme",
                                   "sip create acme voice.example.com 10.199.0.21"));
}

// Rows found under the name: kept when they route to the container (under
// whichever domain), made again when they are an earlier tenant's that route
// elsewhere, or are not whole.
TEST_F(TenantSteps, TheRowsFoundAreMadeToRouteToTheContainer) {
  struct Case {
    std::string name;
    KamailioRows found;
    bool remade;
  };
  const std::vector<Case> cases = {
      {"its own, under another domain", rows_at("old.example.com", "10.199.0.20"), false},
      {"an earlier tenant's", rows_at("pbxhost.example.org", "10.199.0.77"), true},
      {"an address row too many", rows_at("pbxhost.example.org", "10.199.0.20", {"10.199.0.77"}), true},
      {"no dispatcher", KamailioRows{"pbxhost.example.org", {"acme", "acme.pbxhost.example.org", "10.199.0.20"}, {}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    journal.clear();
    sip.rows = {{"acme", c.found}};
    ConfigureTenant("acme");
    if (c.remade) {
      EXPECT_THAT(journal, ElementsAre("lxc configure acme pbxhost.example.org", "sip rows acme", "sip remove acme",
                                       "sip create acme pbxhost.example.org 10.199.0.20"));
    } else {
      EXPECT_THAT(journal, ElementsAre("lxc configure acme pbxhost.example.org", "sip rows acme"));
    }
  }
  // A stored tenant with DID routes: their dial plan rows name the new rows,
  // so rows made again rebuild the dial plan.
  SetTenantDIDRoutes(add_tenant("acme"), {"4930123"});
  for (bool found : {true, false}) {
    SCOPED_TRACE(found ? "rows of an earlier tenant" : "no rows");
    journal.clear();
    sip.rows.clear();
    if (found) sip.rows["acme"] = rows_at("pbxhost.example.org", "10.199.0.77");
    ConfigureTenant("acme");
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back(), "sip apply-did");
  }
  // Rows kept as they were leave the dial plan alone.
  journal.clear();
  sip.rows = {{"acme", rows_at("pbxhost.example.org", "10.199.0.20")}};
  ConfigureTenant("acme");
  EXPECT_THAT(journal, ElementsAre("lxc configure acme pbxhost.example.org", "sip rows acme"));
}

TEST_F(TenantSteps, ConfigureRaisesTheFirstFailureAndGoesNoFurther) {
  containers.error = NewError("container 'acme' has no IPv4 address 120 seconds after its start");
  EXPECT_EQ(testing::raised([] { ConfigureTenant("acme"); }),
            "container 'acme' has no IPv4 address 120 seconds after its start");
  EXPECT_THAT(journal, ElementsAre("lxc configure acme pbxhost.example.org"));

  containers.error.reset();
  sip.create_error = NewError("kamailio reload failed: error: 500 - Ongoing reload");
  EXPECT_EQ(testing::raised([] { ConfigureTenant("acme"); }), "kamailio reload failed: error: 500 - Ongoing reload");

  testing::ScopedSwap<Kamailio*> without(kamailio, nullptr);
  EXPECT_EQ(testing::raised([] { ConfigureTenant("acme"); }), "no SIP proxy adapter");
}

TEST_F(TenantSteps, RenameTakesTheDomainOfTheRowsThenRenamesTheContainerThenTheRows) {
  sip.domain = "voice.example.com";
  RenameTenantContainer("acme", "zeta");
  EXPECT_THAT(journal, ElementsAre("sip get acme", "lxc rename acme zeta voice.example.com",
                                   "sip rename acme zeta voice.example.com"));
}

TEST_F(TenantSteps, RenameRaisesTheFirstFailureAndGoesNoFurther) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    CallJournal journal;
  };
  const std::string container = "lxc rename acme zeta voice.example.com";
  const std::vector<Case> cases = {
      {"rows not registered",
       [&] { sip.domain = ""; },
       "'acme' is not configured in Kamailio database",
       {"sip get acme"}},
      {"container rename fails",
       [&] { containers.error = NewError("target name 'zeta' already exists"); },
       "target name 'zeta' already exists",
       {"sip get acme", container}},
      {"rows rename fails",
       [&] { sip.rename_error = NewError("Duplicate entry 'zeta'"); },
       "Duplicate entry 'zeta'",
       {"sip get acme", container, "sip rename acme zeta voice.example.com"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    journal.clear();
    sip.domain = "voice.example.com";
    sip.rename_error.reset();
    containers.error.reset();
    c.arrange();
    EXPECT_EQ(testing::raised([] { RenameTenantContainer("acme", "zeta"); }), c.error);
    EXPECT_EQ(journal, c.journal);
  }
}

}  // namespace
}  // namespace vo
