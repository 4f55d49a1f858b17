/*
 * Tests the whitelist store against a seeded database. A tenant's entries pair an address with one
 * flag per offered service, and each enabled service with an internal port gets an external port
 * from 10000 to 14999 in network_mappings. The fixture keeps the built-in services by name and
 * adds tenant "alpha" with internal address 10.199.0.10. Its services() helper lists the services
 * as SIP, Web, SSH, AMI, so an entry's flags are positional in that order. Tests save with
 * SetTenantWhitelist, read back through GetTenantWhitelist, TenantForwardings or raw SQL, and also
 * cover the global service list, the host whitelist and the JSON forms.
 */
#include "store/whitelists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/seeded_store.h"

namespace vo {
namespace {

using testing::raised;
using testing::SeededStore;

class Whitelists : public SeededStore {
 protected:
  void SetUp() override {
    SeededStore::SetUp();
    // Captures the built-in services so services() can pick them by name.
    for (const WhitelistService& s : GetWhitelistServices()) builtin[s.name] = s;
    // The arguments are the tenant name, an empty owner and the tenant's internal address.
    tenant = add_tenant("alpha", "", "10.199.0.10");
  }

  // The built-in services in the order the entries' flags refer to them.
  WhitelistServices services() { return {builtin["SIP"], builtin["Web"], builtin["SSH"], builtin["AMI"]}; }

  // The flags only have meaning against the service list passed with the entry: flag i enables
  // service i.
  static WhitelistEntry entry(const std::string& address, std::vector<bool> enabled,
                              const std::string& description = "") {
    WhitelistEntry e;
    e.address = address;
    e.description = description;
    e.enabled = std::move(enabled);
    return e;
  }

  // internal port -> external port of a tenant's mappings.
  std::map<int64_t, int64_t> mappings(const std::string& tenant_id) {
    // Keyed by internal port, so each service of the tenant appears at most once.
    std::map<int64_t, int64_t> m;
    db->begin([&](Tx& tx) {
      query(tx, "select internal_port, external_port from network_mappings where container = ?", {tenant_id},
            [&](int64_t i, int64_t e) { m[i] = e; });
    });
    return m;
  }

  // address -> names of the enabled services, as GetTenantWhitelist reads it.
  std::map<std::string, std::vector<std::string>> enabled_names(const std::string& tenant_id) {
    // GetTenantWhitelist returns the entries and the service list their flags refer to, so flag i
    // names list[i].
    auto [entries, list] = GetTenantWhitelist(tenant_id);
    std::map<std::string, std::vector<std::string>> out;
    for (const WhitelistEntry& e : entries) {
      EXPECT_EQ(e.enabled.size(), list.size());
      auto& names = out[e.address];
      for (size_t i = 0; i < e.enabled.size(); ++i)
        if (e.enabled[i]) names.push_back(list[i].name);
    }
    return out;
  }

  std::map<std::string, WhitelistService> builtin;
  std::string tenant;
};

// The search starts at the lowest stored port and takes the first free port above it, ending at
// 14999. For example, with only 10005 stored the next port is 10006, not 10000. With only 14999
// stored, no port is left. An empty table starts at 10000.
TEST_F(Whitelists, NextPortFillsGapsFromTheLowestStoredPortUpAndEndsAt14999) {
  struct Case {
    std::vector<int64_t> stored;
    int64_t next;  // 0: "No ports available"
  };
  std::vector<int64_t> all;
  // Every one of the 5000 ports from 10000 to 14999.
  for (int64_t p = 10000; p <= 14999; ++p) all.push_back(p);
  std::vector<Case> cases = {
      {{}, 10000},
      {{10000}, 10001},
      {{10000, 10002}, 10001},
      {{10000, 10001, 10003}, 10002},
      {{10005}, 10006},
      {{14998}, 14999},
      {{14999}, 0},
      {all, 0},
  };
  for (const Case& c : cases) {
    db->begin([&](Tx& tx) {
      // Each case replaces the whole table. The container 'x' and internal port 1 are placeholders
      // that only occupy ports.
      exec(tx, "delete from network_mappings");
      for (int64_t p : c.stored)
        exec(tx, "insert into network_mappings (container, external_port, internal_port) values ('x', ?, 1)", {p});
    });
    // next stays -1 when the call raises.
    int64_t next = -1;
    std::string error = raised([&] { db->begin([&](Tx& tx) { next = next_available_port(tx); }); });
    // A next of 0 marks a case where an error is expected.
    if (c.next == 0) {
      EXPECT_EQ(error, "No ports available") << ToText(c.stored.size());
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(next, c.next) << ToText(c.stored);
    }
  }
}

TEST_F(Whitelists, NoFreePortRaisesAndLeavesTheWhitelistAsItWas) {
  SetTenantWhitelist(tenant, services(), {entry("1.2.3.4", {true, false, false, false}, "office")});
  // Only SIP is enabled, so 5060 takes the first free port, 10000.
  ASSERT_EQ(mappings(tenant), (std::map<int64_t, int64_t>{{5060, 10000}}));
  auto before = GetTenantWhitelist(tenant);
  db->begin([&](Tx& tx) {
    // With 10000 taken by alpha, these rows fill every remaining port.
    for (int64_t p = 10001; p <= 14999; ++p)
      exec(tx, "insert into network_mappings (container, external_port, internal_port) values ('other', ?, 1)", {p});
  });

  std::string error = raised([&] {
    SetTenantWhitelist(tenant, services(),
                       {entry("1.2.3.4", {true, false, true, false}), entry("5.6.7.8", {true, false, false, false})});
  });
  EXPECT_EQ(error, "No ports available");
  auto after = GetTenantWhitelist(tenant);
  ASSERT_EQ(after.first.size(), 1u);
  EXPECT_EQ(after.first[0].uuid, before.first[0].uuid);
  EXPECT_EQ(after.first[0].description, "office");
  EXPECT_EQ(enabled_names(tenant), (std::map<std::string, std::vector<std::string>>{{"1.2.3.4", {"SIP"}}}));
  EXPECT_EQ(mappings(tenant), (std::map<int64_t, int64_t>{{5060, 10000}}));
}

TEST_F(Whitelists, ResavingKeepsExternalPortsAndSharedPortsHaveOneMapping) {
  std::string other = add_tenant("beta");
  SetTenantWhitelist(tenant, services(),
                     {entry("1.2.3.4", {true, false, false, true}), entry("10.0.0.0/8", {true, false, true, false})});
  auto first = mappings(tenant);
  // SIP is enabled on both entries but has one mapping. Following the expected map, SIP gets
  // 10000, AMI 10001 and SSH 10002.
  EXPECT_EQ(first, (std::map<int64_t, int64_t>{{5060, 10000}, {5038, 10001}, {22, 10002}}));
  // Another tenant's mappings take the next ports, unique over all tenants.
  SetTenantWhitelist(other, services(), {entry("1.2.3.4", {true, false, false, false})});
  // Ports are unique across tenants, so beta's SIP takes 10003.
  EXPECT_EQ(mappings(other), (std::map<int64_t, int64_t>{{5060, 10003}}));

  // Saving what was read, and saving the same request again without identifiers.
  auto [entries, list] = GetTenantWhitelist(tenant);
  // Saving exactly what was read, with its uuids, keeps every external port. So does the same
  // request with the entries reversed and without uuids, checked next.
  SetTenantWhitelist(tenant, list, entries);
  EXPECT_EQ(mappings(tenant), first);
  SetTenantWhitelist(tenant, services(),
                     {entry("10.0.0.0/8", {true, false, true, false}), entry("1.2.3.4", {true, false, false, true})});
  EXPECT_EQ(mappings(tenant), first);

  // The reader reports each service's external port.
  auto read = GetTenantWhitelist(tenant).second;
  std::map<std::string, int64_t> ports;
  for (const WhitelistService& s : read) ports[s.name] = s.external_port;
  // Web has internal port 0 and never gets a mapping, so it reports external port 0.
  EXPECT_EQ(ports, (std::map<std::string, int64_t>{{"AMI", 10001}, {"SIP", 10000}, {"SSH", 10002}, {"Web", 0}}));
}

// Six tenants save three rounds at once with changing flags. Round 1 drops AMI and round 2 adds it
// back, so ports are freed and taken again while other threads allocate.
TEST_F(Whitelists, ConcurrentSavesNeverShareAnExternalPort) {
  std::vector<std::string> tenants = {tenant};
  for (int i = 1; i < 6; ++i) tenants.push_back(add_tenant("t" + ToText(i)));
  std::vector<std::thread> threads;
  for (const std::string& t : tenants)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        SetTenantWhitelist(t, services(), {entry("1.2.3.4", {true, round % 2 == 0, true, round != 1})});
    });
  for (std::thread& th : threads) th.join();
  std::set<int64_t> ports;
  size_t total = 0;
  for (const std::string& t : tenants)
    for (const auto& [internal_port, external_port] : mappings(t)) {
      ports.insert(external_port);
      ++total;
      EXPECT_GE(external_port, 10000);
      EXPECT_LE(external_port, 14999);
    }
  // Equal sizes mean no external port was handed out twice.
  EXPECT_EQ(total, ports.size());
  EXPECT_EQ(total, 3 * tenants.size());  // SIP, SSH and AMI after the last round
}

TEST_F(Whitelists, DroppingTheLastEntryOfAPortFreesItsMapping) {
  SetTenantWhitelist(tenant, services(),
                     {entry("1.2.3.4", {true, false, false, false}), entry("5.6.7.8", {true, false, true, false})});
  EXPECT_EQ(mappings(tenant), (std::map<int64_t, int64_t>{{5060, 10000}, {22, 10001}}));
  // One of two SIP entries goes: the mapping stays.
  SetTenantWhitelist(tenant, services(), {entry("5.6.7.8", {true, false, true, false})});
  EXPECT_EQ(mappings(tenant), (std::map<int64_t, int64_t>{{5060, 10000}, {22, 10001}}));
  // The last one goes: SIP's mapping is deleted, SSH keeps its port.
  SetTenantWhitelist(tenant, services(), {entry("5.6.7.8", {false, false, true, false})});
  EXPECT_EQ(mappings(tenant), (std::map<int64_t, int64_t>{{22, 10001}}));
  // A freed port is taken again by a later call, from the lowest gap up.
  SetTenantWhitelist(tenant, services(), {entry("5.6.7.8", {false, false, true, true})});
  EXPECT_EQ(mappings(tenant), (std::map<int64_t, int64_t>{{22, 10001}, {5038, 10002}}));
  // An empty list removes every mapping and every entry-to-service link row.
  SetTenantWhitelist(tenant, services(), {});
  EXPECT_EQ(mappings(tenant), (std::map<int64_t, int64_t>{}));
  EXPECT_EQ(count("select count(*) from whitelist_service_mappings"), 0);
}

TEST_F(Whitelists, WebOnlyEntriesMakeNoMappingAndAreWebAddresses) {
  // Web has no internal port, so a Web-only entry adds no mapping but is reported by
  // TenantWebAddresses.
  SetTenantWhitelist(tenant, services(), {entry("192.0.2.7", {false, true, false, false})});
  EXPECT_EQ(count("select count(*) from network_mappings"), 0);
  EXPECT_EQ(TenantWebAddresses(tenant), (std::vector<std::string>{"192.0.2.7"}));

  SetTenantWhitelist(
      tenant, services(),
      {entry("192.0.2.7", {false, true, false, false}), entry("2001:db8::/32", {true, true, false, false}),
       entry("198.51.100.1", {false, false, true, false})});
  EXPECT_EQ(mappings(tenant), (std::map<int64_t, int64_t>{{5060, 10000}, {22, 10001}}));
  auto web = TenantWebAddresses(tenant);
  std::sort(web.begin(), web.end());
  EXPECT_EQ(web, (std::vector<std::string>{"192.0.2.7", "2001:db8::/32"}));

  // nat maps external to internal ports, the reverse of mappings(). whitelist lists each address's
  // internal ports, with Web as port 0.
  auto views = TenantForwardings();
  ASSERT_EQ(views.size(), 1u);
  const tenant_forwarding& f = views[0];
  EXPECT_EQ(f.name, "alpha");
  EXPECT_EQ(f.internal_address, "10.199.0.10");
  EXPECT_EQ(f.nat, (std::map<uint16_t, uint16_t>{{10000, 5060}, {10001, 22}}));
  auto whitelist = f.whitelist;
  // Sorted because the order of ports within an address is not asserted.
  for (auto& [address, ports] : whitelist) std::sort(ports.begin(), ports.end());
  EXPECT_EQ(whitelist, (std::map<std::string, std::vector<uint16_t>>{
                           {"192.0.2.7", {0}}, {"2001:db8::/32", {0, 5060}}, {"198.51.100.1", {22}}}));
}

TEST_F(Whitelists, FirewallViewShowsEntriesWithoutLinksAndGoneServicesAsPortZero) {
  std::string other = add_tenant("beta", "", "");
  SetTenantWhitelist(tenant, services(), {entry("1.2.3.4", {false, false, true, false})});
  // Rows written outside the operations: an entry without links, a link to a
  // service that is gone, and rows of a tenant that does not exist.
  sql("insert into container_whitelists (uuid, container, description, address) values ('e1', ?, '', '9.9.9.9')",
      {other});
  sql("insert into whitelist_service_mappings (whitelist, service) values ('e1', 'gone')");
  sql("insert into container_whitelists (uuid, container, description, address) values ('e2', ?, '', '8.8.8.8')",
      {other});
  sql("insert into container_whitelists (uuid, container, description, address) values ('e3', 'nobody', '', "
      "'7.7.7.7')");
  sql("insert into network_mappings (container, external_port, internal_port) values ('nobody', 12000, 1)");

  // The rows of 'nobody' yield no view, leaving one view per existing tenant.
  std::map<std::string, tenant_forwarding> by_name;
  for (const tenant_forwarding& f : TenantForwardings()) by_name[f.name] = f;
  ASSERT_EQ(by_name.size(), 2u);
  EXPECT_EQ(by_name["alpha"].nat, (std::map<uint16_t, uint16_t>{{10000, 22}}));
  EXPECT_EQ(by_name["beta"].internal_address, "");
  EXPECT_TRUE(by_name["beta"].nat.empty());
  // Both e1, whose only link points to a gone service, and e2, which has no links, read as port 0.
  // Beta has no internal address and no mappings.
  EXPECT_EQ(by_name["beta"].whitelist,
            (std::map<std::string, std::vector<uint16_t>>{{"8.8.8.8", {0}}, {"9.9.9.9", {0}}}));
}

TEST_F(Whitelists, EmptyAddressesAreDroppedAndExtraFlagsIgnored) {
  // The entry with an empty address is dropped even with all flags set. The fifth and sixth flags
  // of the other entry have no service to refer to and are ignored.
  Whitelist entries = {entry("", {true, true, true, true}), entry("1.2.3.4", {false, false, true, false, true, true})};
  EXPECT_TRUE(ValidateWhitelist(entries));
  SetTenantWhitelist(tenant, services(), entries);
  EXPECT_EQ(count("select count(*) from container_whitelists"), 1);
  EXPECT_EQ(enabled_names(tenant), (std::map<std::string, std::vector<std::string>>{{"1.2.3.4", {"SSH"}}}));
  EXPECT_EQ(mappings(tenant), (std::map<int64_t, int64_t>{{22, 10000}}));
}

TEST_F(Whitelists, TenantWithoutEntriesReadsTheOfferedServicesInOrder) {
  // With no entries saved, the list still offers every global service, sorted by name, each with
  // external port 0. forwarding is set exactly when the service has an internal port.
  auto [entries, list] = GetTenantWhitelist(tenant);
  EXPECT_TRUE(entries.empty());
  std::vector<std::string> names;
  for (const WhitelistService& s : list) {
    names.push_back(s.name);
    EXPECT_EQ(s.external_port, 0);
    EXPECT_TRUE(s.builtin && s.global);
    EXPECT_EQ(s.forwarding, s.internal_port != 0);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"AMI", "SIP", "SSH", "Web"}));
}

TEST_F(Whitelists, ServicesAreOrderedBuiltinThenGlobalThenTheTenantsOwnThenByName) {
  SetWhitelistServices(
      {WhitelistService{"", "RTP", 10000}, WhitelistService{"", "Alt", 9000}, WhitelistService{"", "Alt", 8000}});
  std::vector<std::pair<std::string, int64_t>> global;
  for (const WhitelistService& s : GetWhitelistServices()) global.emplace_back(s.name, s.internal_port);
  EXPECT_EQ(global,
            (std::vector<std::pair<std::string, int64_t>>{
                {"AMI", 5038}, {"SIP", 5060}, {"SSH", 22}, {"Web", 0}, {"Alt", 8000}, {"Alt", 9000}, {"RTP", 10000}}));

  // The tenant's own services come after the global ones, whatever their names.
  WhitelistServices list = services();
  list.push_back(WhitelistService{"", "Admin", 8443});
  list.push_back(WhitelistService{"", "0-provisioning", 8080});
  // The fifth and sixth flags enable Admin and 0-provisioning. Admin takes 10000 and
  // 0-provisioning 10001, in the order of the list passed in, even though reading sorts them by
  // name.
  SetTenantWhitelist(tenant, list, {entry("1.2.3.4", {false, false, false, false, true, true})});
  std::vector<std::string> names;
  for (const WhitelistService& s : GetTenantWhitelist(tenant).second) {
    names.push_back(s.name + (s.global ? "" : "*"));
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"AMI", "SIP", "SSH", "Web", "Alt", "Alt", "RTP", "0-provisioning*", "Admin*"}));
  EXPECT_EQ(mappings(tenant), (std::map<int64_t, int64_t>{{8080, 10001}, {8443, 10000}}));
  // Own services are not global and other tenants do not see them.
  std::string other = add_tenant("beta");
  // Beta sees only the four built-in and three global services.
  EXPECT_EQ(GetTenantWhitelist(other).second.size(), 7u);
}

TEST_F(Whitelists, ServiceListReplacementKeepsBuiltinsAndForgetsLeftOutServices) {
  SetWhitelistServices({WhitelistService{"", "RTP", 10000}});
  // RTP sorts after the built-ins, so it is the last service.
  WhitelistService rtp = GetWhitelistServices().back();
  ASSERT_EQ(rtp.name, "RTP");
  WhitelistServices list = services();
  list.push_back(rtp);
  // The fifth flag enables RTP.
  SetTenantWhitelist(tenant, list, {entry("1.2.3.4", {true, false, false, false, true})});
  EXPECT_EQ(enabled_names(tenant), (std::map<std::string, std::vector<std::string>>{{"1.2.3.4", {"SIP", "RTP"}}}));

  // A built-in service's identifier under a new name changes nothing; RTP is left out.
  WhitelistService renamed = builtin["SIP"];
  renamed.name = "Renamed";
  renamed.internal_port = 5999;
  // The entry carrying SIP's identifier is refused as a rename: SIP keeps its name and its port
  // 5060. RTP, left out of the new list, is gone, and "Extra" is added.
  SetWhitelistServices({renamed, WhitelistService{"", "Extra", 7000}});
  std::vector<std::string> names;
  for (const WhitelistService& s : GetWhitelistServices()) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"AMI", "SIP", "SSH", "Web", "Extra"}));
  EXPECT_EQ(GetWhitelistServices()[1].internal_port, 5060);
  // The entry's link to RTP is ignored on reading; its mapping stays until the next save.
  EXPECT_EQ(enabled_names(tenant), (std::map<std::string, std::vector<std::string>>{{"1.2.3.4", {"SIP"}}}));
  // The key 10000 is RTP's internal port, whose mapping survives the service's removal.
  EXPECT_EQ(mappings(tenant).count(10000), 1u);
  auto view = TenantForwardings()[0].whitelist["1.2.3.4"];
  std::sort(view.begin(), view.end());
  // The firewall view still shows the gone service's link as port 0, alongside SIP's 5060.
  EXPECT_EQ(view, (std::vector<uint16_t>{0, 5060}));
  auto [entries, read] = GetTenantWhitelist(tenant);
  // Saving what was read drops the link to RTP, and with it RTP's mapping.
  SetTenantWhitelist(tenant, read, entries);
  EXPECT_EQ(mappings(tenant), (std::map<int64_t, int64_t>{{5060, 10000}}));
}

// Internal ports must lie in 1..65535. In these cases port 0 passes only for a built-in named
// "Web": the fifth field sets builtin, and "Web" with it unset fails.
TEST_F(Whitelists, ListChecksRaiseTheFirstFailure) {
  struct ServiceCase {
    WhitelistService service;
    std::string error;
  };
  std::vector<ServiceCase> service_cases = {
      {{"", "Web", 0, 0, true}, ""},
      {{"", "Web", 0, 0, false}, "Invalid internal port number 0"},
      {{"", "Other", 0, 0, true}, "Invalid internal port number 0"},
      {{"", "X", 1}, ""},
      {{"", "X", 65535}, ""},
      {{"", "X", 65536}, "Invalid internal port number 65536"},
      {{"", "X", -5}, "Invalid internal port number -5"},
  };
  for (const ServiceCase& c : service_cases)
    EXPECT_EQ(raised([&] {
                ValidateWhitelistServices({WhitelistService{"", "SIP", 5060}, c.service});
              }),
              c.error)
        << c.service.name << " " << c.service.internal_port;

  struct EntryCase {
    Whitelist entries;
    std::string error;
  };
  std::vector<EntryCase> entry_cases = {
      {{entry("1.2.3.4", {true}), entry("::1", {false, true})}, ""},
      {{entry("0.0.0.0/0", {true}), entry("0.0.0.0", {true})}, ""},
      {{entry("1.2.3.4/33", {true})}, "Invalid IP Address 1.2.3.4/33"},
      {{entry(" 1.2.3.4", {true})}, "Invalid IP Address  1.2.3.4"},
      {{entry("100%", {true})}, "Invalid IP Address 100%"},
      {{entry("1.2.3.4", {true}), entry("1.2.3.4", {true})}, "Duplicate IP Address 1.2.3.4"},
      {{entry("1.2.3.4", {false, false})}, "No services enabled for 1.2.3.4"},
      {{entry("1.2.3.4", {})}, "No services enabled for 1.2.3.4"},
      {{entry("1.2.3.4", {false}), entry("bad", {true})}, "No services enabled for 1.2.3.4"},
  };
  for (const EntryCase& c : entry_cases)
    EXPECT_EQ(raised([&] { ValidateWhitelist(c.entries); }), c.error) << c.entries[0].address;
}

TEST_F(Whitelists, HostWhitelistRefusesNetworksOpenToEveryone) {
  struct Case {
    std::vector<std::string> addresses;
    std::string error;
  };
  std::vector<Case> cases = {
      {{"0.0.0.0", "192.0.2.0/24", "2001:db8::/48", "10.0.0.1/32"}, ""},
      {{"0.0.0.0/0"}, "Address 0.0.0.0/0 is not allowed"},
      {{"0.0.0.0/8"}, "Address 0.0.0.0/8 is not allowed"},
      {{"1.2.3.4/0"}, "Address 1.2.3.4/0 is not allowed"},
      {{"::/0"}, "Address ::/0 is not allowed"},
      {{"2001:db8::1/0"}, "Address 2001:db8::1/0 is not allowed"},
      {{"0.0.0.0/"}, "Invalid IP Address 0.0.0.0/"},
      {{""}, "Invalid IP Address "},
      {{"1.2.3.4", "1.2.3.4"}, "Duplicate IP Address 1.2.3.4"},
      {{"1.2.3.4/0", "x"}, "Address 1.2.3.4/0 is not allowed"},
  };
  for (const Case& c : cases) {
    std::vector<HostWhitelistEntry> list;
    // The fields are id, description, address, ssh and web.
    for (const std::string& a : c.addresses) list.push_back(HostWhitelistEntry{0, "d", a, true, true});
    EXPECT_EQ(raised([&] { validate_host_whitelist(list); }), c.error) << c.addresses[0];
  }
}

TEST_F(Whitelists, HostWhitelistSaveNumbersTheRowsAndARefusedListChangesNothing) {
  EXPECT_TRUE(HostWhiteListEmpty());
  std::vector<HostWhitelistEntry> list = {{77, "office", "192.0.2.1", true, false},
                                          {0, "vpn", "10.8.0.0/16", false, true},
                                          {5, "admin", "2001:db8::5", true, true}};
  // The store numbers the rows 1..n in list order, ignoring the ids 77, 0 and 5 that the caller
  // gave.
  SetHostWhitelist(list);
  EXPECT_FALSE(HostWhiteListEmpty());
  EXPECT_EQ(list[0].id, 77);  // the caller's list is not updated
  auto read = ListHostWhitelist();
  std::sort(read.begin(), read.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  ASSERT_EQ(read.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(read[i].id, static_cast<int64_t>(i + 1));
    EXPECT_EQ(read[i].description, list[i].description);
    EXPECT_EQ(read[i].address, list[i].address);
    EXPECT_EQ(read[i].ssh, list[i].ssh);
    EXPECT_EQ(read[i].web, list[i].web);
  }
  // A web entry sets both the http and https columns.
  EXPECT_EQ(count("select count(*) from host_services where http = 1 and https = 1"), 2);
  // Either web column alone reads as web.
  sql("update host_services set https = 0 where id = 3");
  EXPECT_TRUE(ListHostWhitelist()[2].web);

  // The refused list leaves the three stored rows untouched.
  EXPECT_EQ(raised([] { SetHostWhitelist({{0, "all", "::/0", false, true}}); }), "Address ::/0 is not allowed");
  EXPECT_EQ(ListHostWhitelist().size(), 3u);
  // Each save replaces the whole list and numbering starts again at 1.
  SetHostWhitelist({{0, "only", "198.51.100.9", false, false}});
  read = ListHostWhitelist();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].id, 1);
  SetHostWhitelist({});
  EXPECT_TRUE(HostWhiteListEmpty());
  // A list stored before is put back without the checks of new lists.
  RestoreHostWhitelist({{9, "all", "::/0", false, true}});
  read = ListHostWhitelist();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].id, 1);
  // The restored row is renumbered from 1 like a saved one, yet keeps the address ::/0 that
  // SetHostWhitelist refuses.
  EXPECT_EQ(read[0].address, "::/0");
}

TEST_F(Whitelists, JsonFormsUseTheirKeysAndReadBack) {
  WhitelistService s{"u1", "SIP", 5060, 10000, true, true, true};
  nlohmann::json js = s;
  // The service keys follow the field order: uuid, name, internal_port, external_port, builtin,
  // global, forwarding.
  EXPECT_EQ(js, nlohmann::json::parse(R"({"uuid":"u1","name":"SIP","internal_port":5060,"external_port":10000,
                                         "builtin":true,"global":true,"forwarding":true})"));
  EXPECT_EQ(js.get<WhitelistService>().external_port, 10000);

  WhitelistEntry e = entry("1.2.3.4", {true, false}, "office");
  nlohmann::ordered_json je = e;
  // ordered_json keeps the entry's keys in their written order.
  EXPECT_EQ(je.dump(), R"({"uuid":"","description":"office","address":"1.2.3.4","enabled":[true,false]})");
  // Missing keys are allowed when reading an entry; the flags are read as given, however many
  // there are.
  WhitelistEntry back = nlohmann::json::parse(R"({"address":"::1","enabled":[false,true,true]})").get<WhitelistEntry>();
  EXPECT_EQ(back.address, "::1");
  EXPECT_EQ(back.enabled, (std::vector<bool>{false, true, true}));
  // An entry without flags counts as having none enabled.
  EXPECT_TRUE(WhitelistEntry{}.NoneEnabled());
  EXPECT_FALSE(back.NoneEnabled());

  HostWhitelistEntry h{3, "vpn", "10.8.0.0/16", true, false};
  nlohmann::json jh = h;
  EXPECT_EQ(jh,
            nlohmann::json::parse(R"({"id":3,"description":"vpn","address":"10.8.0.0/16","ssh":true,"web":false})"));
  // A wrongly typed field makes reading a host entry throw.
  EXPECT_ANY_THROW(nlohmann::json::parse(R"({"ssh":"yes"})").get<HostWhitelistEntry>());
}

}  // namespace
}  // namespace vo
