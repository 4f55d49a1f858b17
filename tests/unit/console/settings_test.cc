// The settings page and system information actions through the hub's
// dispatcher, with fake host adapters: access, the replies, and the settings
// change that reverts itself unless it is confirmed.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "console/confirmations.h"
#include "console/settings.h"
#include "console/system_info.h"
#include "console_fixture.h"
#include "kit/kit.h"
#include "kit/tenant_fixture.h"
#include "store/events.h"
#include "store/resource_plans.h"
#include "store/settings.h"
#include "store/whitelists.h"

namespace vo {
namespace {

using nlohmann::json;
using testing::Connection;

// Records the host whitelist each Apache write saw; can fail its reload.
struct RecordingApache : testing::UnfakedApache {
  std::vector<std::vector<std::string>> whitelists;  // addresses at each GenerateHostWhitelist
  std::atomic<int> reloads{0};                       // read by tests while a revert thread reloads
  int fail_reloads = 0;                              // the next N reloads raise
  // Takes a snapshot of the store's whitelist at each write, so tests can compare what Apache was
  // handed with what the store holds afterwards.
  void GenerateHostWhitelist(const std::optional<std::string>&) override {
    std::vector<std::string> addresses;
    for (const HostWhitelistEntry& e : ListHostWhitelist()) addresses.push_back(e.address);
    whitelists.push_back(addresses);
  }
  void Apply() override {
    // The count rises before the possible throw, so failed reloads are counted too and
    // await_reloads sees them.
    ++reloads;
    if (fail_reloads > 0) {
      --fail_reloads;
      throw NewError("apache2 reload failed");
    }
  }
};

// Counts every Apply, including failed ones. While fail is set, every Apply throws until a test
// clears it.
struct RecordingFirewall : testing::UnfakedFirewall {
  int applied = 0;
  bool fail = false;
  void Apply(const FirewallRules&) override {
    ++applied;
    if (fail) throw NewError("iptables-restore: line 3 failed");
  }
  // Two fixed interfaces; the "interfaces" action is expected to pass their address strings
  // through unchanged.
  std::vector<IfaceInfo> GetInterfaces() override { return {{"eth0", "(192.0.2.7/24)"}, {"eth1", "()"}}; }
};

struct RecordingSystem : testing::FakeSystem {
  std::vector<std::string> stopped;
  // Every capture gets the same id, and StopDumpAndGetURL accepts only that id, so any other id
  // yields the "Dump not found" error.
  std::string StartDump() override { return "cap-1"; }
  CaptureDownload StopDumpAndGetURL(const std::string& id) override {
    if (id != "cap-1") throw NewError("Dump not found");
    return {"2026-12-15T10:00:00.pcap", "/abcdefghijklmnop.pcap"};
  }
};

class SettingsTest : public testing::ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    // This swap is done by plain assignment rather than a ScopedSwap, because the store fixture's
    // TearDown already restores the global.
    apache = &web;  // the store fixture installed its own; its TearDown puts the real one back
    RegisterSettingsActions();
    RegisterSystemInfoActions();
    RegisterConfirmationActions();
    // Pending tokens from an earlier test would otherwise be accepted or reverted during this one.
    ForgetConfirmations();
    // A 300 ms delay lets unconfirmed changes revert within a test. Tests that need more time
    // raise it themselves.
    SetConfirmationDelay(std::chrono::milliseconds(300));
  }
  void TearDown() override {
    // Pending revert threads are cleared and joined before the base teardown, so none of them
    // writes to the store or the fakes after those are gone. The default delay is restored last.
    ForgetConfirmations();
    WaitForConfirmationThreads();
    SetConfirmationDelay(kConfirmationDelay);
    ConsoleTest::TearDown();
  }

  json send(Connection& c, const std::string& action, json members = json::object()) {
    // The action name is put into the members, so callers pass only the request's other fields.
    members["action"] = action;
    return c.send(members);
  }
  // This overload accepts the temporary from connect(), for requests sent on a fresh connection.
  json send(Connection&& c, const std::string& action, json members = json::object()) {
    return send(c, action, std::move(members));
  }

  // The token of an "update-settings" push (the request itself gets no reply).
  std::string change(const std::vector<std::string>& addresses, const std::string& interface = "eth0") {
    json whitelist = json::array();
    // Every address is whitelisted with web enabled.
    for (const std::string& a : addresses) whitelist.push_back({{"address", a}, {"web", true}});
    // The reply to this request is the confirmation push itself. " img " is expected to be stored
    // trimmed as img.
    json push = send(admin, "update-settings",
                     {{"settings",
                       {{"cpu_overprovision", 100},
                        {"memory_overprovision", 100},
                        {"interface", interface},
                        {"pbx_image", " img "}}},
                      {"whitelist", whitelist}});
    EXPECT_EQ(push.value("event", ""), "confirm-changes") << push.dump();
    return push.value("token", "");
  }
  std::vector<std::string> host_addresses() {
    std::vector<std::string> out;
    for (const HostWhitelistEntry& e : ListHostWhitelist()) out.push_back(e.address);
    return out;
  }
  // The reply to a "confirm-changes", which its thread sends last; null when
  // none came within 10 s. Other changes may stay pending meanwhile.
  json confirm(const std::string& token) {
    size_t before = sent();
    // The frame goes straight to the hub rather than through send, because the reply is written
    // later by a confirmation thread. The loop then polls for it, up to 2000 × 5 ms = 10 s.
    hub().handle_frame(admin.client, json{{"action", "confirm-changes"}, {"token", token}}.dump());
    for (int i = 0; i < 2000 && sent() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lock(admin.link->mutex);
    // Exactly one new frame must have arrived. Anything else counts as no reply.
    if (admin.link->sent.size() != before + 1) return nullptr;
    return json::parse(admin.link->sent.back());
  }
  size_t sent() {
    // The lock is needed because revert and confirmation threads append to the same list.
    std::lock_guard lock(admin.link->mutex);
    return admin.link->sent.size();
  }
  // Waits (at most 10 s) until Apache has been reloaded `n` times in all.
  void await_reloads(int n) {
    // Polls every 5 ms, at most 2000 times; the ASSERT reports a shortfall after that.
    for (int i = 0; i < 2000 && web.reloads < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(web.reloads, n);
  }

  RecordingApache web;
  RecordingFirewall rules;
  RecordingSystem facts;
  testing::FakeLXC pool;
  // Each ScopedSwap installs a fake into a global and restores it on destruction. Members are
  // destroyed in reverse order, so the globals are put back before the fakes they point to are
  // destroyed.
  testing::ScopedSwap<Firewall*> swap_rules{firewall, &rules};
  testing::ScopedSwap<System*> swap_facts{host_system, &facts};
  testing::ScopedSwap<LXC*> swap_pool{lxc, &pool};
};

TEST_F(SettingsTest, ConnectionsWithoutASessionGetOnlyPing) {
  Connection nobody = connect();
  // Ping is the only action answered without a session.
  EXPECT_EQ(send(nobody, "ping"), (json{{"message_id", 0}, {"status", "success"}, {"data", "pong"}}));
  // The members are malformed on purpose: a rejection rather than a decoding error shows access is
  // checked first.
  for (const char* action : {"settings", "host-whitelist", "whitelist-services", "version", "set", "apps", "events",
                             "resource-plans", "update-resource-plans", "update-whitelist-services", "images",
                             "interfaces", "start-dump", "stop-dump", "update-settings"})
    EXPECT_EQ(send(nobody, action, {{"values", 5}, {"amount", "x"}}), rejected()) << action;
  // An unknown token gets the same reply as an expired one.
  EXPECT_EQ(send(nobody, "confirm-changes", {{"token", "nope"}}),
            error_reply("Request timed out, changes have been reverted"));
}

TEST_F(SettingsTest, SettingsShowNoSecretAndTheHostsFigures) {
  SetSetting("oidc_client_secret", "s3cret");
  sql("replace into settings(name, value) values ('admin_key', 'k')");
  json data = send(admin, "settings")["data"];
  EXPECT_FALSE(data["settings"].contains("version"));
  EXPECT_FALSE(data["settings"].contains("oidc_client_secret"));
  EXPECT_FALSE(data["settings"].contains("admin_key"));
  // The overprovision figure comes back as a string with one decimal place.
  EXPECT_EQ(data["settings"]["cpu_overprovision"], "100.0");
  // The CPU and memory figures come from the fake host, and the disk figure from the fake pool.
  EXPECT_EQ(data["system_resources"],
            (json{{"cpu", 4}, {"memory", 16LL * 1024 * 1024}, {"diskspace", pool.pool_bytes}}));
  // No containers exist yet, so every allocated figure is zero.
  EXPECT_EQ(data["allocated_resources"], (json{{"cpu", 0.0}, {"memory", 0.0}, {"diskspace", 0.0}}));
  // The secret is checked against the whole reply, not just the settings map.
  EXPECT_EQ(data.dump().find("s3cret"), std::string::npos);
}

TEST_F(SettingsTest, SystemFacts) {
  // The surrounding blank and newline are trimmed off the version in the reply.
  fake_fs.files["/etc/qornqz/version"].data = " 7.1.2\n";
  EXPECT_EQ(send(admin, "version")["data"], "7.1.2");
  fake_fs.files.erase("/etc/qornqz/version");
  // A missing version file makes the open error itself the reply.
  EXPECT_EQ(send(admin, "version"), error_reply("open /etc/qornqz/version: no such file or directory"));
  EXPECT_EQ(send(admin, "interfaces")["data"],
            (json{{{"name", "eth0"}, {"addresses", "(192.0.2.7/24)"}}, {{"name", "eth1"}, {"addresses", "()"}}}));
  EXPECT_EQ(send(admin, "start-dump")["data"], (json{{"uuid", "cap-1"}}));
  // The uuid is trimmed. The returned path gains a /dumps prefix: /abcdefghijklmnop.pcap becomes
  // /dumps/abcdefghijklmnop.pcap.
  EXPECT_EQ(send(admin, "stop-dump", {{"uuid", " cap-1 "}})["data"],
            (json{{"name", "2026-12-15T10:00:00.pcap"}, {"url", "/dumps/abcdefghijklmnop.pcap"}}));
  EXPECT_EQ(send(admin, "stop-dump", {{"uuid", "other"}}), error_reply("Dump not found"));
  EXPECT_EQ(send(admin, "host-whitelist")["data"], json::array());

  json apps = send(admin, "apps")["data"];
  EXPECT_TRUE(apps.contains("extensions"));
  // By default no key carries the zrq- prefix, and every record has all three limit fields.
  for (const auto& [key, record] : apps.items()) {
    EXPECT_FALSE(key.starts_with("zrq-")) << key;
    EXPECT_TRUE(record.contains("no_max") && record.contains("max_default") && record.contains("force_enable"));
  }
  // With norvane set to yes, the listing switches to keys that carry the prefix only.
  SetSetting("norvane", "yes");
  json customer = send(admin, "apps")["data"];
  EXPECT_FALSE(customer.empty());
  for (const auto& [key, record] : customer.items()) EXPECT_TRUE(key.starts_with("zrq-")) << key;

  add_reseller("rs1");
  Connection rs = logged_in("rs1");
  // Every host-level action here is rejected for a reseller.
  for (const char* action : {"interfaces", "start-dump", "stop-dump", "set", "update-settings"})
    EXPECT_EQ(send(rs, action), rejected()) << action;
}

TEST_F(SettingsTest, EventsOfAllOrOnlyOneselfNewestFirst) {
  add_reseller("rs1");
  Connection rs = logged_in("rs1");
  // rs1 gets three events and someone gets one, so rs1's listing must leave out someone's event.
  for (int i = 0; i < 3; ++i) CreateEvent("e" + std::to_string(i), "rs1", "h");
  CreateEvent("other", "someone", "h");
  // A reseller gets only its own events, newest first, cut to the amount given.
  json own = send(rs, "events", {{"amount", 2}})["data"];
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0]["event"], "e2");
  EXPECT_EQ(own[1]["event"], "e1");
  // An amount of -1 returns all of rs1's events: the three above and the login one.
  EXPECT_EQ(send(rs, "events", {{"amount", -1}})["data"].size(), 4u);  // three and the login
  // An amount of zero and a missing amount both return null data.
  EXPECT_EQ(send(rs, "events", {{"amount", 0}})["data"], nullptr);
  EXPECT_EQ(send(rs, "events")["data"], nullptr);
  // A System Owner sees every user's events, so the newest one is someone's.
  EXPECT_EQ(send(admin, "events", {{"amount", 1}})["data"][0]["event"], "other");
  EXPECT_EQ(send(admin, "events", {{"amount", "x"}}),
            error_reply("json: cannot unmarshal string into member \"amount\" of type int64"));
}

TEST_F(SettingsTest, FreeResourcesNeedTheAdministrationProof) {
  // Without the administration proof the request is rejected before the type is looked at.
  EXPECT_EQ(send(connect(), "api_get_available_resources", {{"resource_type", "cpu"}}), rejected());
  struct Case {
    std::string type;
    json reply;
  };
  // The container row allocates 1.5 CPUs, 2 memory and 200 disk space.
  sql("insert into containers(uuid, name, cpu, memory, diskspace) values ('t', 't', 1.5, 2, 200)");
  for (const Case& c : {
           // CPU is the fake host's 4 less the row's 1.5, giving 2.5. Storage is over-allocated,
           // so it floors at 0. Type names are matched case-sensitively, so "CPU" is refused.
           Case{"cpu", {{"message_id", 0}, {"status", "success"}, {"data", 2.5}}},
           Case{"mem", {{"message_id", 0}, {"status", "success"}, {"data", 14.0}}},
           Case{"storage", {{"message_id", 0}, {"status", "success"}, {"data", 0.0}}},  // over-allocated: 0
           Case{"CPU", error_reply("invalid resource type: must be cpu, mem, or storage")},
       }) {
    EXPECT_EQ(connect().send(with_proof({{"action", "api_get_available_resources"}, {"resource_type", c.type}})),
              c.reply)
        << c.type;
  }
}

TEST_F(SettingsTest, PlansServicesAndTheDismissedNotice) {
  // The name is trimmed, and the disk space 10.7 is stored as 10.0.
  ASSERT_EQ(
      send(admin, "update-resource-plans",
           {{"items", {{{"name", " Small "}, {"description", "d"}, {"diskspace", 10.7}, {"memory", 1}, {"cpu", 1}}}}}),
      success());
  json plans = send(admin, "resource-plans")["data"];
  ASSERT_EQ(plans.size(), 1u);
  std::string id = plans[0]["uuid"];
  EXPECT_EQ(plans[0], (json{{"uuid", id},
                            {"name", "Small"},
                            {"description", "d"},
                            {"diskspace", 10.0},
                            {"memory", 1.0},
                            {"cpu", 1.0},
                            {"is_used", false}}));
  // Once a container names the plan, the plan reports is_used.
  sql("insert into containers(uuid, name, resource_plan) values ('t', 't', ?)", {id});
  EXPECT_EQ(send(admin, "resource-plans")["data"][0]["is_used"], true);
  // A plan under the disk minimum refuses the whole update, so the one stored plan stays.
  EXPECT_EQ(send(admin, "update-resource-plans",
                 {{"items", {{{"name", "Tiny"}, {"diskspace", 1}, {"memory", 1}, {"cpu", 1}}}}}),
            error_reply("Disk Space is invalid. Must be at least 4GB"));
  EXPECT_EQ(ListResourcePlans().size(), 1u);

  // The service name is trimmed, as the lookup for SIP-TLS below shows.
  EXPECT_EQ(
      send(admin, "update-whitelist-services", {{"services", {{{"name", " SIP-TLS "}, {"internal_port", 5061}}}}}),
      success());
  bool found = false;
  json services = send(admin, "whitelist-services")["data"];
  for (const json& s : services) found = found || s["name"] == "SIP-TLS";
  EXPECT_TRUE(found);
  // A port above the valid range refuses the update, and the number is quoted in the message.
  EXPECT_EQ(send(admin, "update-whitelist-services", {{"services", {{{"name", "Bad"}, {"internal_port", 70000}}}}}),
            error_reply("Invalid internal port number 70000"));

  // A true flag is stored as yes. A values object without the flag stores no, so leaving the flag
  // out resets it.
  EXPECT_EQ(send(admin, "set", {{"values", {{"system_whitelist_notification_dismissed", true}}}}), success());
  EXPECT_EQ(GetSetting("system_whitelist_notification_dismissed"), "yes");
  EXPECT_EQ(send(admin, "set", {{"values", json::object()}}), success());
  EXPECT_EQ(GetSetting("system_whitelist_notification_dismissed"), "no");
}

TEST_F(SettingsTest, AConfirmedChangeStaysAndItsTokenIsUsedUp) {
  SetResourcePlans({});
  // The change is live before any confirmation: the whitelist, the settings and one firewall
  // rebuild are all in place.
  std::string token = change({"192.0.2.1"});
  EXPECT_EQ(host_addresses(), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(GetSetting("interface"), "eth0");
  EXPECT_EQ(GetSetting("pbx_image"), "img");
  EXPECT_EQ(rules.applied, 1);
  // With no plans stored, the confirmation's data is null.
  EXPECT_EQ(confirm(token), (json{{"message_id", 0}, {"status", "success"}, {"data", nullptr}}));
  // Waiting past the 300 ms delay shows that a confirmed change is not reverted.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(host_addresses(), std::vector<std::string>{"192.0.2.1"});
  // A used token gets the same reply as an expired one.
  EXPECT_EQ(confirm(token), error_reply("Request timed out, changes have been reverted"));
  EXPECT_EQ(debug.text().find(token), std::string::npos);  // tokens never reach a log
  // With a plan stored the confirmation lists one {} for it.
  store_single_plan("P", 10, 1, 1);
  // One plan stored gives a list holding a single empty object.
  EXPECT_EQ(confirm(change({"192.0.2.2"}))["data"], json::array({json::object()}));
  EXPECT_EQ(rules.applied, 1);  // the interface did not change
}

TEST_F(SettingsTest, UnconfirmedChangesRevertToTheLastConfirmedList) {
  confirm(change({"192.0.2.1"}));
  std::string a = change({"192.0.2.2"});
  std::string b = change({"192.0.2.3"});
  // The newest unconfirmed change is the live list until the reverts run.
  EXPECT_EQ(host_addresses(), std::vector<std::string>{"192.0.2.3"});
  WaitForConfirmationThreads();  // both reverts ran
  // Both reverts restore the last confirmed list, not the list that was live before each change.
  EXPECT_EQ(host_addresses(), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(web.whitelists.back(), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(GetSetting("pbx_image"), "img");  // the settings stay
  EXPECT_EQ(confirm(a), error_reply("Request timed out, changes have been reverted"));
  EXPECT_EQ(confirm(b), error_reply("Request timed out, changes have been reverted"));

  // A later confirmed change survives the revert of an earlier one.
  std::string c = change({"192.0.2.4"});
  std::string d = change({"192.0.2.5"});
  ASSERT_EQ(confirm(d)["status"], "success");
  WaitForConfirmationThreads();
  EXPECT_EQ(host_addresses(), std::vector<std::string>{"192.0.2.5"});
  (void)c;
}

TEST_F(SettingsTest, RefusedChangesLeaveTheWhitelistAndPushNothing) {
  confirm(change({"192.0.2.1"}));
  // A blank interface name and one containing a newline are both refused.
  for (const char* interface : {"  ", "eth0\n-A INPUT"}) {
    json reply =
        send(admin, "update-settings", {{"settings", {{"interface", interface}}}, {"whitelist", json::array()}});
    EXPECT_EQ(reply["status"], "error") << interface;
  }
  // A refused entry refuses the whole request: no setting is written, no firewall rebuilt.
  int applied = rules.applied;
  std::string cpu = GetSetting("cpu_overprovision");
  json reply = send(admin, "update-settings",
                    {{"settings", {{"cpu_overprovision", 150}, {"interface", "eth7"}, {"pbx_image", "other"}}},
                     {"whitelist", {{{"address", "not an address"}}}}});
  EXPECT_EQ(reply, error_reply("Invalid IP Address not an address"));
  EXPECT_EQ(GetSetting("interface"), "eth0");
  EXPECT_EQ(GetSetting("pbx_image"), "img");
  EXPECT_EQ(GetSetting("cpu_overprovision"), cpu);
  EXPECT_EQ(rules.applied, applied);

  // An Apache failure puts the old list back and answers the error.
  web.fail_reloads = 1;
  reply = send(admin, "update-settings",
               {{"settings", {{"interface", "eth0"}}}, {"whitelist", {{{"address", "192.0.2.9"}, {"web", true}}}}});
  EXPECT_EQ(reply, error_reply("apache2 reload failed"));
  EXPECT_EQ(host_addresses(), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(web.whitelists.back(), std::vector<std::string>{"192.0.2.1"});

  // A failed firewall rebuild is done again by the next change, interface unchanged.
  rules.fail = true;
  // The firewall error becomes the reply, and the whitelist stays as it was.
  reply = send(admin, "update-settings", {{"settings", {{"interface", "eth1"}}}, {"whitelist", json::array()}});
  EXPECT_EQ(reply, error_reply("iptables-restore: line 3 failed"));
  EXPECT_EQ(host_addresses(), std::vector<std::string>{"192.0.2.1"});
  rules.fail = false;
  int before = rules.applied;
  // The interface is already eth1, yet the firewall is rebuilt again because the previous rebuild
  // failed.
  confirm(change({"192.0.2.1"}, "eth1"));
  EXPECT_EQ(rules.applied, before + 1);
}

TEST_F(SettingsTest, ConfirmationsInEitherOrderKeepTheNewerChangesList) {
  using List = std::vector<std::string>;
  for (bool newer_first : {false, true}) {
    SCOPED_TRACE(newer_first ? "newer confirmed first" : "older confirmed first");
    ForgetConfirmations();
    // A 20 s delay keeps both changes pending while they are confirmed.
    SetConfirmationDelay(std::chrono::seconds(20));  // no revert while the two are confirmed
    ASSERT_EQ(confirm(change({"192.0.2.1"}))["status"], "success");
    std::string older = change({"192.0.2.2"});
    std::string newer = change({"192.0.2.3"});
    // No further whitelist write may happen while the two confirmations are handled.
    size_t writes = web.whitelists.size();
    for (const std::string& token : newer_first ? std::vector{newer, older} : std::vector{older, newer}) {
      ASSERT_EQ(confirm(token)["status"], "success");
      // Neither confirmation writes: the newer change's list is live all along.
      EXPECT_EQ(host_addresses(), List{"192.0.2.3"});
      EXPECT_EQ(web.whitelists.size(), writes);
    }
    // The newer list is the confirmed one: an unconfirmed change reverts to it.
    SetConfirmationDelay(std::chrono::milliseconds(100));
    change({"192.0.2.4"});
    WaitForConfirmationThreads();
    EXPECT_EQ(host_addresses(), List{"192.0.2.3"});
    EXPECT_EQ(web.whitelists.back(), List{"192.0.2.3"});
  }

  // A change whose list a revert replaced is written again by its confirmation.
  ForgetConfirmations();
  SetConfirmationDelay(std::chrono::milliseconds(100));
  ASSERT_EQ(confirm(change({"192.0.2.1"}))["status"], "success");
  // This change gets the 100 ms delay, while the next one gets 20 s and stays pending throughout.
  change({"192.0.2.5"});
  SetConfirmationDelay(std::chrono::seconds(20));
  std::string later = change({"192.0.2.6"});
  int reloads = web.reloads;
  await_reloads(reloads + 1);  // the first change's revert
  EXPECT_EQ(host_addresses(), List{"192.0.2.1"});
  // Confirming the later change writes its list again, both to the store and to Apache.
  ASSERT_EQ(confirm(later)["status"], "success");
  EXPECT_EQ(host_addresses(), List{"192.0.2.6"});
  EXPECT_EQ(web.whitelists.back(), List{"192.0.2.6"});
}

TEST_F(SettingsTest, AListStoredBeforeAStricterCheckIsPutBack) {
  struct Case {
    const char* how;
    bool apache_fails;  // the change's own Apache reload fails; otherwise it is left unconfirmed
  };
  for (const Case& c : {Case{"by a revert", false}, Case{"after an Apache failure", true}}) {
    SCOPED_TRACE(c.how);
    ForgetConfirmations();
    // The row is written straight into the table, bypassing the check that refuses ::/0 at the end
    // of this test.
    sql("delete from host_services");
    sql("insert into host_services (description, address, ssh, http, https) values ('all', '::/0', 1, 1, 1)");
    // In the failing case the change's own reload throws once; otherwise the change is left to its
    // revert.
    web.fail_reloads = c.apache_fails ? 1 : 0;
    json reply =
        send(admin, "update-settings",
             {{"settings", {{"interface", "eth0"}}}, {"whitelist", {{{"address", "192.0.2.9"}, {"web", true}}}}});
    if (c.apache_fails) {
      EXPECT_EQ(reply, error_reply("apache2 reload failed"));
    } else {
      EXPECT_EQ(reply.value("event", ""), "confirm-changes");
      WaitForConfirmationThreads();
    }
    // Either way the earlier row comes back with its flags, and Apache is handed it again.
    std::vector<HostWhitelistEntry> listed = ListHostWhitelist();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].address, "::/0");
    EXPECT_TRUE(listed[0].ssh && listed[0].web);
    EXPECT_EQ(web.whitelists.back(), std::vector<std::string>{"::/0"});
    // Nothing is logged as an error, so putting the old row back is not refused by the stricter
    // check.
    EXPECT_EQ(debug.text().find("Error"), std::string::npos) << debug.text();
  }
  // A new request still gets the check.
  json reply = send(admin, "update-settings",
                    {{"settings", {{"interface", "eth0"}}}, {"whitelist", {{{"address", "::/0"}, {"web", true}}}}});
  // The address that was restored above is still refused in a new request.
  EXPECT_EQ(reply, error_reply("Address ::/0 is not allowed"));
}

}  // namespace
}  // namespace vo
