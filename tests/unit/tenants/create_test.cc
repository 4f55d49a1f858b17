/*
 * Tests tenant creation through operations->CreateTenant. The synchronous checks refuse bad
 * requests before anything is stored, and the returned task then provisions the container on a
 * modelled host whose calls are kept in a journal. The tests check what is stored, the order of
 * host calls, the console pushes, events and change records, and the undo path after a failure or
 * cancellation. Each test first gets a stored row and a task, then drives the task with run(),
 * then reads the store, the host model and the consoles. Several tests open a second SQLite
 * connection at each BEGIN to check that no committed intermediate state breaks an invariant.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>

#include "host/lxc.h"
#include "host/system.h"
#include "store/events.h"
#include "store/resource_plans.h"
#include "store/tenant_apps.h"
#include "tenants/tenant_host.h"

namespace vo::testing {
namespace {

// No members of its own; the helpers used unqualified here come from TenantTest or the vo::testing
// namespace.
class Creation : public TenantTest {};

TEST_F(Creation, ProvisionsTheTenantAndReportsIt) {
  CreateTenantParams p = request("acme");
  p.owner = reseller_id;
  p.company_name = "Acme";
  p.services = {{"SIP", 5060}, {"Admin", 8443}};
  // The padded " SIP " and the unknown "nothing" show that names are trimmed and unmatched names
  // dropped: only SIP and Web end up enabled.
  p.whitelist = {{"198.51.100.1", "office", {" SIP ", "Web", "nothing"}}};
  // "no-such-app" is not stored among the tenant's apps, yet it still appears in the pushed list
  // of requested apps further down.
  p.apps = {{"extensions", 50}, {"quastor", -1}, {"no-such-app", 3}};
  CreatedTenant made = operations->CreateTenant(p);
  ASSERT_TRUE(made.task);
  std::optional<Tenant> stored = GetTenant(made.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "uninitialized");
  EXPECT_TRUE(model.journal().empty()) << "nothing on the host before the task runs";

  ASSERT_EQ(run(made.task), TaskState::Completed);
  stored = GetTenant(made.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "running");
  // These values come from the host model; the serial "SN-acme" also becomes the system name and
  // the API key name.
  EXPECT_EQ(stored->ip4_address, "10.99.0.7");
  EXPECT_EQ(stored->version_number, "6.2.1");
  EXPECT_EQ(stored->extensions, 12);
  EXPECT_EQ(stored->serial_number, "SN-acme");
  EXPECT_EQ(stored->system_name, "SN-acme");
  EXPECT_EQ(stored->api_key_name, "SN-acme");
  EXPECT_EQ(stored->company_name, "Acme");
  EXPECT_EQ(stored->apps["extensions"], (TenantApp{12, 50, true}));  // usage: the extension count
  EXPECT_EQ(stored->apps["quastor"], (TenantApp{0, -1, true}));
  EXPECT_FALSE(stored->apps.count("no-such-app"));

  auto [entries, services] = GetTenantWhitelist(made.id);
  ASSERT_EQ(entries.size(), 1u);
  std::vector<std::string> enabled;
  // The services list and entries[0].enabled are parallel: enabled[i] marks services[i]. The names
  // are sorted because their order is not asserted.
  for (size_t i = 0; i < services.size(); ++i)
    if (entries[0].enabled[i]) enabled.push_back(services[i].name);
  std::sort(enabled.begin(), enabled.end());
  EXPECT_EQ(enabled, (std::vector<std::string>{"SIP", "Web"}));

  expect_on_host("acme");
  {
    // The task writes to the model, so its maps are read under the model's own mutex.
    std::lock_guard g(model.mutex);
    EXPECT_EQ(model.images.at("acme"), "pbx");
  }
  std::vector<std::string> journal = model.journal();
  // Create is the first host call, with arguments image, disk, memory, cpu; request()'s defaults
  // give 10, 1, 1.
  EXPECT_EQ(journal.front(), "lxc.Create acme pbx 10 1 1");
  // Only the relative order of these calls is asserted. The single Upgrade comes before the
  // quastor package install, and the key push comes last.
  expect_in_order(journal, {"lxc.Create", "lxc.Configure", "lxc.UpdateProvisionHost acme ", "lxc.IP4Address",
                            "apache.GenerateVirtualHost", "apache.Apply", "firewall.Apply", "lxc.VersionNumber",
                            "lxc.Extensions", "lxc.SerialNumber", "lxc.SetSystemName acme SN-acme", "lxc.Upgrade",
                            "lxc.InstallPackage acme quastor", "lxc.PushAPIKeyToTenant acme SN-acme"});
  EXPECT_EQ(occurrences(journal, "lxc.Upgrade"), 1);

  // The key is stored under its hash, with the System Owner role, and the
  // tenant holds the key text.
  std::string key_text = model.pushed_keys.at("acme");
  // The key text pushed into the tenant is 16 characters long.
  ASSERT_EQ(key_text.size(), 16u);
  std::optional<ApiKey> key;
  db->begin([&](Tx& tx) { key = api_key_for_text(tx, key_text); });
  ASSERT_TRUE(key);
  EXPECT_EQ(key->name, "SN-acme");
  EXPECT_EQ(key->role, 1);

  // The requester and the System Owners see the pushes; the owner, who did
  // not ask, sees none.
  json created = admin.pushed("container-created");
  // No plan gives an empty resource_plan. The owner's reseller name is filled in, and apps lists
  // every requested name in sorted order.
  EXPECT_EQ(created["data"], (json{{"task_id", made.task->ID()},
                                   {"uuid", made.id},
                                   {"name", "acme"},
                                   {"owner", reseller_id},
                                   {"resource_plan", ""},
                                   {"status", "running"},
                                   {"system_name", "SN-acme"},
                                   {"extensions", 12},
                                   {"version", "6.2.1"},
                                   {"serial", "SN-acme"},
                                   {"reseller", "res1 Ltd"},
                                   {"apps", {"extensions", "no-such-app", "quastor"}}}));
  EXPECT_EQ(admin.events(), (std::vector<std::string>{"creating-container", "container-created"}));
  EXPECT_FALSE(admin.completion(made.task->ID()).is_null());
  EXPECT_TRUE(reseller.link->messages().empty());
  EXPECT_TRUE(other.link->messages().empty());
  // The first message is creating-container; without a plan its limit_name is empty.
  json creating = admin.link->messages().front();
  EXPECT_EQ(creating["data"],
            (json{{"task_id", made.task->ID()}, {"name", "acme"}, {"owner", reseller_id}, {"limit_name", ""}}));

  // The container-created event carries the requesting user and the requesting address.
  std::vector<Event> events = ListAllEvents(10);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back().event, "container-created");
  EXPECT_EQ(events.back().username, "admin");
  EXPECT_EQ(events.back().remote_address, "192.0.2.50");
  EXPECT_EQ(events.back().data,
            (EventData{{"uuid", made.id}, {"name", "acme"}, {"owner", reseller_id}, {"limit_name", ""}}));
  EXPECT_EQ(events.front().event, "app-installed");

  std::vector<ordered_json> created_records = logged("tenant-created");
  ASSERT_FALSE(created_records.empty());
  const ordered_json& record = created_records.front();
  // Dumps of ordered_json also compare key order. The expected record is built with the actual
  // record passed in.
  EXPECT_EQ(record.dump(),
            change_record(record, "tenant-created", "192.0.2.50", {{"tenant", {{"uuid", made.id}, {"name", "acme"}}}})
                .dump());
  // Two app-installed records, one for each known app (extensions, quastor); the unknown app logs
  // none.
  EXPECT_EQ(logged("app-installed").size(), 2u);
}

// Each refusal of the synchronous checks: nothing stored, nothing on the host.
TEST_F(Creation, RefusalsBeforeAnyTaskStoreNothing) {
  struct Case {
    const char* message;
    std::function<void(CreateTenantParams&)> change;
  };
  // Each case changes one field of an otherwise valid request and expects exactly this message.
  std::vector<Case> cases = {
      {"Image name cannot be empty", [](CreateTenantParams& p) { p.image = ""; }},
      {"Image name invalid", [](CreateTenantParams& p) { p.image = "other"; }},
      {"Tenant name must be less than 18 characters long",
       [](CreateTenantParams& p) { p.name = "abcdefghijklmnopq1"; }},
      {"Performance requires Quastor to be installed.",
       [](CreateTenantParams& p) {
         // quastor alone does not satisfy zrq-performance; the set that passes further down also
         // holds zrq-quastor.
         p.apps = {{"zrq-performance", 1}, {"quastor", 1}};
       }},
      {"Amount of disk space must be at least 4GB", [](CreateTenantParams& p) { p.diskspace = 3.9; }},
      {"Tenant reseller is invalid", [](CreateTenantParams& p) { p.owner = "nobody"; }},
      {"Whitelist service Mystery is defined with port=0",
       [](CreateTenantParams& p) {
         p.services = {{"Mystery", 0}};
       }},
      {"No services enabled for 198.51.100.9",
       [](CreateTenantParams& p) {
         // The entry names only a service that is not defined, so nothing would be enabled for the
         // address.
         p.whitelist = {{"198.51.100.9", "", {"Absent"}}};
       }},
      {"Invalid internal port number 70000",
       [](CreateTenantParams& p) {
         // 70000 lies above the largest TCP/UDP port, 65535.
         p.services = {{"Big", 70000}};
       }},
  };
  for (const Case& c : cases) {
    CreateTenantParams p = request("acme");
    c.change(p);
    EXPECT_EQ(raised([&] { operations->CreateTenant(p); }), c.message);
    // Checked after every case, so no refusal leaves even the "uninitialized" row behind.
    EXPECT_TRUE(ListTenants().empty()) << c.message;
  }
  // With the interface setting cleared, an otherwise valid request is refused by the settings
  // check.
  SetSetting("interface", "");
  EXPECT_EQ(raised([&] { operations->CreateTenant(request("acme")); }),
            "External Interface must be defined in Settings dialog");
  // No case reached the host, and no whitelist service row was bound to a container.
  EXPECT_TRUE(model.journal().empty());
  EXPECT_EQ(count("select count(*) from whitelist_services where container != ''"), 0);
}

// A name a stored tenant has in other ASCII letter case is refused before any
// task, as the exact name is (with the unique index's text), and nothing more
// is stored.
TEST_F(Creation, ANameAStoredTenantHasInAnyLetterCaseIsRefusedBeforeTheTask) {
  std::string id = create("abc");
  // A name differing only in case gets the pre-check's message; the exact name gets past that
  // check and fails on the unique index.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ABC", "Tenant name ABC differs only in letter case from the tenant abc"},
      {"aBc", "Tenant name aBc differs only in letter case from the tenant abc"},
      {"abc", "UNIQUE constraint failed: containers.name"},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    // The journal size is taken before each attempt, so the check covers only that attempt.
    size_t calls = model.journal().size();
    EXPECT_EQ(raised([&] { operations->CreateTenant(request(name)); }), message);
    EXPECT_EQ(model.journal().size(), calls) << "no host call";
    ASSERT_EQ(ListTenants().size(), 1u);
    EXPECT_EQ(ListTenants()[0].id, id);
  }
  // Only the first tenant's details row exists; the refusals added none.
  EXPECT_EQ(count("select count(*) from container_details"), 1);
}

// The host's processors and memory, and its storage pool, each read passed
// to `seen` as it happens.
class WatchedSystem : public SystemWrapper {
 public:
  // Records each read through `seen`, then forwards it to the wrapped system unchanged.
  WatchedSystem(System* target, std::function<void(const std::string&)> seen)
      : SystemWrapper(target), seen_(std::move(seen)) {}
  int64_t Processors() override {
    seen_("processors");
    return SystemWrapper::Processors();
  }
  int64_t Memory() override {
    seen_("memory");
    return SystemWrapper::Memory();
  }

 private:
  std::function<void(const std::string&)> seen_;
};

class WatchedPool : public LXCWrapper {
 public:
  WatchedPool(LXC* target, std::function<void(const std::string&)> seen) : LXCWrapper(target), seen_(std::move(seen)) {}
  // Same as WatchedSystem, for the storage pool's size read through the LXC adapter.
  int64_t PhysicalDiskspace() override {
    seen_("pool");
    return LXCWrapper::PhysicalDiskspace();
  }

 private:
  std::function<void(const std::string&)> seen_;
};

// The capacity checks measure the request against the host as it is, read
// through the adapters before the tenant is stored (no store transaction waits
// on the host): a host of two processors refuses three cores and takes two.
TEST_F(Creation, TheHostCapacityIsReadBeforeTheTenantIsStored) {
  // With this setting at 100 and two processors, three cores are refused and two are accepted.
  SetSetting("cpu_overprovision", 100.0);
  system.processors = 2;
  std::vector<std::string> reads;
  // Tags each read with whether a tenant named acme is stored at that moment.
  auto seen = [&](const std::string& what) { reads.push_back(what + (TenantWithName("acme") ? " after" : " before")); };
  WatchedSystem watched_system(&system, seen);
  WatchedPool watched_pool(&faulty_lxc, seen);
  // The swaps put back the original adapters when the test scope ends.
  ScopedSwap<System*> system_swap(host_system, &watched_system);
  ScopedSwap<LXC*> pool_swap(lxc, &watched_pool);
  const std::vector<std::string> before_storing = {"processors before", "memory before", "pool before"};

  CreateTenantParams p = request("acme");
  p.cpu = 3;
  EXPECT_EQ(raised([&] { operations->CreateTenant(p); }), "Cannot allocate tenant. Not enough free CPU available");
  EXPECT_EQ(reads, before_storing);
  EXPECT_TRUE(ListTenants().empty());

  reads.clear();
  p.cpu = 2;
  CreatedTenant made = operations->CreateTenant(p);
  // The accepted request makes the same three reads, all before storing.
  EXPECT_EQ(reads, before_storing);
  EXPECT_EQ(run(made.task), TaskState::Completed);
}

TEST_F(Creation, SeventeenBytesAndBothPerformanceRulesPass) {
  CreateTenantParams p = request("abcdefghijklmnopq");
  // All four apps together pass both performance rules.
  p.apps = {{"performance", 1}, {"quastor", 1}, {"zrq-performance", 1}, {"zrq-quastor", 1}};
  CreatedTenant made = operations->CreateTenant(p);
  EXPECT_EQ(run(made.task), TaskState::Completed);
}

TEST_F(Creation, APlanGivesItsLimitsAndDiskIsTruncated) {
  // The plan's disk 20, memory 2 and cpu 0.5 override the request; the Create call shows them.
  std::string plan_id = store_single_plan("Small", 20, 2, 0.5);

  CreateTenantParams planned = request("planned");
  planned.resource_plan = plan_id;
  CreatedTenant a = operations->CreateTenant(planned);
  ASSERT_EQ(run(a.task), TaskState::Completed);
  std::optional<Tenant> stored = GetTenant(a.id);
  EXPECT_EQ(stored->diskspace, 20);
  EXPECT_EQ(stored->memory, 2);
  EXPECT_EQ(stored->cpu, 0.5);
  // Position 0: the fresh journal starts with this creation's Create.
  EXPECT_EQ(position(model.journal(), "lxc.Create planned pbx 20 2 0.5"), 0);
  EXPECT_EQ(admin.link->messages().front()["data"]["limit_name"], "Small");

  CreateTenantParams direct = request("direct");
  // 7.9 is truncated to 7, not rounded to 8.
  direct.diskspace = 7.9;
  CreatedTenant b = operations->CreateTenant(direct);
  ASSERT_EQ(run(b.task), TaskState::Completed);
  EXPECT_EQ(GetTenant(b.id)->diskspace, 7);
  // Not position 0, because the planned tenant's calls come first.
  EXPECT_GE(position(model.journal(), "lxc.Create direct pbx 7 1 1"), 0);
}

TEST_F(Creation, OnlyAddOnsThatNeedItRunTheOneUpgrade) {
  CreateTenantParams basic = request("basic");
  // Neither add-on needs an upgrade, so none runs.
  basic.apps = {{"extensions", 10}, {"zrq-basic", -1}};
  ASSERT_EQ(run(operations->CreateTenant(basic).task), TaskState::Completed);
  EXPECT_EQ(occurrences(model.journal(), "lxc.Upgrade"), 0);

  CreateTenantParams more = request("more");
  more.apps = {{"zrq-basic", -1}, {"rooms", -1}, {"desktop", -1}};
  ASSERT_EQ(run(operations->CreateTenant(more).task), TaskState::Completed);
  std::vector<std::string> journal = model.journal();
  // Three add-ons give one upgrade, before the installs, and two package installs.
  EXPECT_EQ(occurrences(journal, "lxc.Upgrade more"), 1);
  EXPECT_LT(position(journal, "lxc.Upgrade more"), position(journal, "lxc.InstallPackage more"));
  EXPECT_EQ(occurrences(journal, "lxc.InstallPackage more"), 2);
}

TEST_F(Creation, AGlobalServiceRequestedByNameIsListedOnce) {
  WhitelistServices globals = GetWhitelistServices();
  ASSERT_FALSE(globals.empty());
  std::string global_name = globals.back().name;
  // An empty container id converts the request. The global service is named with a port of its
  // own, yet it must appear once.
  WhitelistServices converted = ConvertServices("", {{global_name, 1234}, {"Custom", 7000}});
  EXPECT_EQ(std::count_if(converted.begin(), converted.end(),
                          [&](const WhitelistService& s) { return s.name == global_name; }),
            1);
  EXPECT_EQ(converted.back().name, "Custom");
  EXPECT_EQ(converted.back().internal_port, 7000);
  // A custom service is appended last with its own port and no uuid.
  EXPECT_TRUE(converted.back().uuid.empty());
}

// Calls `check` with a second, read-only connection to the store's file each
// time the store begins a transaction: the reader then sees what the last
// commit left, so over a run it sees every state that a process killed
// between two store operations leaves behind.
class CommitWatch {
 public:
  CommitWatch(const std::string& file, std::function<void(sqlite3*)> check) : check_(std::move(check)) {
    // The read-only second connection sees only committed data, never the store connection's open
    // transaction.
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &reader_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // SQLITE_TRACE_STMT calls back with each statement's text, on the store's own connection.
    sqlite3_trace_v2(db->connect(), SQLITE_TRACE_STMT, &CommitWatch::traced, this);
  }
  ~CommitWatch() {
    // The trace is removed before the reader closes, so the callback cannot run on a destroyed
    // watch.
    sqlite3_trace_v2(db->connect(), 0, nullptr, nullptr);
    sqlite3_close_v2(reader_);
  }
  // Not copyable: the trace holds this object's address.
  CommitWatch(const CommitWatch&) = delete;
  CommitWatch& operator=(const CommitWatch&) = delete;
  int transactions() const { return transactions_; }
  void check_now() { check_(reader_); }

 private:
  static int traced(unsigned, void* self, void*, void* sql_text) {
    auto* w = static_cast<CommitWatch*>(self);
    // Only a statement whose text is exactly "BEGIN" counts; any other text is not seen as a
    // transaction start.
    if (std::string_view(static_cast<const char*>(sql_text)) == "BEGIN") {
      ++w->transactions_;
      // At the next BEGIN the reader sees the state the previous commit left.
      w->check_now();
    }
    return 0;
  }
  std::function<void(sqlite3*)> check_;
  sqlite3* reader_ = nullptr;
  int transactions_ = 0;
};

// One integer from a query on `reader`; -1 when it cannot be read.
int64_t count_on(sqlite3* reader, const std::string& sql_text, const std::string& arg) {
  sqlite3_stmt* st = nullptr;
  int64_t n = -1;
  if (sqlite3_prepare_v2(reader, sql_text.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, arg.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
  }
  // sqlite3_finalize on a null statement is a harmless no-op, so a failed prepare needs no
  // separate path.
  sqlite3_finalize(st);
  return n;
}

// A server killed at any moment of a creation leaves either the row
// "uninitialized" (which a restart keeps, by design) or a tenant that holds
// the whitelist entry and port mapping its creation asked for: the body never
// commits "running" before them.
TEST_F(Creation, NoCommittedStepShowsARunningTenantWithoutItsWhitelist) {
  CreateTenantParams p = request("acme");
  p.services = {{"SIP", 5060}};
  p.whitelist = {{"198.51.100.1", "office", {"SIP"}}};
  CreatedTenant made = operations->CreateTenant(p);
  std::vector<std::string> bad;
  // The watch is made after CreateTenant, so only the task body's transactions are checked.
  CommitWatch watch(db->fname, [&](sqlite3* reader) {
    // Counts the row once its status has left "uninitialized".
    int64_t running =
        count_on(reader, "select count(*) from containers where uuid = ? and status != 'uninitialized'", made.id);
    int64_t entries = count_on(reader, "select count(*) from container_whitelists where container = ?", made.id);
    int64_t mapped =
        count_on(reader, "select count(*) from network_mappings where container = ? and internal_port = 5060", made.id);
    if (running < 0 || entries < 0 || mapped < 0)
      bad.push_back(std::string("unreadable: ") + sqlite3_errmsg(reader));
    else if (running > 0 && (entries != 1 || mapped != 1))
      bad.push_back("running with " + std::to_string(entries) + " entries, " + std::to_string(mapped) + " mappings");
  });
  ASSERT_EQ(run(made.task), TaskState::Completed);
  // The last commit is only seen at a later BEGIN, so one final check covers it.
  watch.check_now();
  // More than five transactions shows that the checks actually ran during the body.
  EXPECT_GT(watch.transactions(), 5);
  EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
}

// Watches every commit for the tenant's own key (named `key_name`) stored
// without the tenant row naming it, the key that a removal would not delete.
std::function<void(sqlite3*)> key_named_on_tenant(const std::string& key_name, std::vector<std::string>& bad) {
  // The key is consistent only when the number of keys with the name equals the number of tenants
  // naming it.
  return [key_name, &bad](sqlite3* reader) {
    int64_t keys = count_on(reader, "select count(*) from api_keys where name = ?", key_name);
    int64_t named = count_on(reader, "select count(*) from containers where api_key_name = ?", key_name);
    if (keys < 0 || named < 0)
      bad.push_back(std::string("unreadable: ") + sqlite3_errmsg(reader));
    else if (keys != named)
      bad.push_back(std::to_string(keys) + " keys, " + std::to_string(named) + " tenants naming it");
  };
}

// A server killed at any moment of a creation never leaves the tenant's key
// stored without the tenant naming it.
TEST_F(Creation, NoCommittedStepHoldsTheTenantKeyWithoutItsName) {
  CreatedTenant made = operations->CreateTenant(request("acme"));
  std::vector<std::string> bad;
  CommitWatch watch(db->fname, key_named_on_tenant("SN-acme", bad));
  ASSERT_EQ(run(made.task), TaskState::Completed);
  watch.check_now();
  EXPECT_TRUE(key_named("SN-acme"));
  EXPECT_EQ(GetTenant(made.id)->api_key_name, "SN-acme");
  EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
}

// Naming the key on the tenant fails: the key is not stored either, nothing
// is pushed into the tenant, and the task fails and leaves nothing behind.
TEST_F(Creation, AFailureNamingTheKeyLeavesNoKeyAndNoName) {
  // The trigger aborts every update of api_key_name, so naming the key is the step that fails.
  sql("create trigger refuse_key_name before update of api_key_name on containers "
      "begin select raise(abort, 'naming refused'); end");
  CreatedTenant made = operations->CreateTenant(request("acme"));
  std::vector<std::string> bad;
  CommitWatch watch(db->fname, key_named_on_tenant("SN-acme", bad));
  ASSERT_EQ(run(made.task), TaskState::Failed);
  watch.check_now();
  // The task's status text carries the trigger's message.
  EXPECT_NE(queue->Status(made.task->ID()).second.find("naming refused"), std::string::npos)
      << queue->Status(made.task->ID()).second;
  EXPECT_TRUE(ListApiKeys().empty());
  EXPECT_EQ(count("select count(*) from containers where api_key_name != ''"), 0);
  // The key is never pushed into the tenant.
  EXPECT_EQ(faulty_lxc.calls(&LXC::PushAPIKeyToTenant), 0);
  expect_no_trace_of("acme");
  EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
}

// A failure at each step of the body: the undo actions leave nothing of the
// tenant, the "error" push carries the reason, and no "container-created".
TEST_F(Creation, AFailureAtEachStepLeavesNothingBehind) {
  const std::vector<FailingStep> steps = {
      failing(faulty_lxc, &LXC::Create, "Create"),
      failing(faulty_lxc, &LXC::Configure, "Configure"),
      failing(faulty_lxc, &LXC::IP4Address, "IP4Address"),
      failing(faulty_apache, &Apache::GenerateVirtualHost, "GenerateVirtualHost"),
      failing(faulty_apache, &Apache::Apply, "Apache Apply"),
      failing(faulty_firewall, &Firewall::Apply, "Firewall Apply"),
      failing(faulty_lxc, &LXC::SetSystemName, "SetSystemName"),
      failing(faulty_lxc, &LXC::Upgrade, "Upgrade"),
      failing(faulty_lxc, &LXC::InstallPackage, "InstallPackage"),
      failing(faulty_lxc, &LXC::PushAPIKeyToTenant, "PushAPIKeyToTenant"),
  };
  int n = 0;
  for (const FailingStep& step : steps) {
    SCOPED_TRACE(step.name);
    // A fresh name for each step keeps one step's leftovers apart from the next.
    std::string name = "t" + std::to_string(++n);
    step.fail();
    // A new console for each step, so its events are only this creation's.
    TenantConsole watcher = connect(admin_id);
    CreateTenantParams p = request(name);
    // quastor puts Upgrade and InstallPackage on the body's path, so their failures are reached.
    p.apps = {{"quastor", -1}};
    CreatedTenant made = operations->CreateTenant(p);
    ASSERT_NO_FATAL_FAILURE(expect_fails(made.task, watcher, step.reason()));
    // The undo actions push container-removed before the error.
    EXPECT_EQ(watcher.events(), (std::vector<std::string>{"creating-container", "container-removed", "error"}));
    for (const json& m : watcher.link->messages()) EXPECT_NE(m.value("status", ""), "completed");
    expect_no_trace_of(name);
    EXPECT_FALSE(key_named("SN-" + name));
  }
}

// The web front refusing every reload (a broken configuration beside the
// tenant's site) still lets the undo actions take the container away.
TEST_F(Creation, AWebFrontThatNeverReloadsStillLeavesNothing) {
  // Every Apply fails, including any during the undo actions.
  faulty_apache.fail_always(&Apache::Apply, "apache2: Syntax error");
  CreatedTenant made = operations->CreateTenant(request("broken"));
  ASSERT_EQ(run(made.task), TaskState::Failed);
  EXPECT_EQ(queue->Status(made.task->ID()).second, "apache2: Syntax error");
  expect_no_trace_of("broken");
}

TEST_F(Creation, AnEmptySerialFailsAtTheKeyAndLeavesNoKey) {
  // An empty serial gives an empty key name, so the task fails with "no key name".
  model.serials["blank"] = "";
  CreatedTenant made = operations->CreateTenant(request("blank"));
  ASSERT_EQ(run(made.task), TaskState::Failed);
  EXPECT_EQ(queue->Status(made.task->ID()).second, "no key name");
  expect_no_trace_of("blank");
  EXPECT_TRUE(ListApiKeys().empty());
}

TEST_F(Creation, ACreationCancelledBeforeItRanRemovesItsTenant) {
  CreatedTenant made = operations->CreateTenant(request("never"));
  ASSERT_TRUE(GetTenant(made.id));
  queue->Cancel(made.task->ID(), admin_id);
  EXPECT_EQ(queue->Status(made.task->ID()).first, "cancelled");
  // Cancelling the waiting task deletes the stored row, with no host call.
  EXPECT_FALSE(GetTenant(made.id));
  EXPECT_TRUE(model.journal().empty());
}

TEST_F(Creation, ATenantWithoutOwnerHasEmptyOwnerAndReseller) {
  CreatedTenant made = operations->CreateTenant(request("free"));
  ASSERT_EQ(run(made.task), TaskState::Completed);
  json created = admin.pushed("container-created");
  // With no owner, both owner and reseller are pushed empty.
  EXPECT_EQ(created["data"]["owner"], "");
  EXPECT_EQ(created["data"]["reseller"], "");
  EXPECT_TRUE(reseller.link->messages().empty());
}

// Host steps that fail half way: the helper made the container, the web
// front wrote the site; the undo actions registered before them take it away.
// A container LXD held before under the name is not the creation's own.
TEST_F(Creation, AStepThatFailsHalfWayLeavesNothingAndAContainerThatWasThereStays) {
  struct HalfWayLXC : LXCWrapper {
    HalfWayLXC(LXC* target, HostModel& m) : LXCWrapper(target), model(m) {}
    // Reports a name the model holds as absent by throwing, as a lookup of a missing instance
    // would.
    LxdInstance Instance(const std::string& name) override {
      if (model.state(name) == "absent") throw NewError("Instance not found");
      LxdInstance c;
      c.name = name;
      return c;
    }
    void Create(const std::string& name, const std::string& image, double disk, double memory, double cpu) override {
      // Refuses a name that already exists, which is the "taken" case.
      if (model.state(name) != "absent") throw NewError("exit status 1");
      LXCWrapper::Create(name, image, disk, memory, cpu);
      // For "made" the container exists in the model even though the call fails.
      if (name == "made") throw NewError("exit status 1");
    }
    HostModel& model;
  } half_way_lxc{&faulty_lxc, model};
  struct HalfWayApache : ApacheWrapper {
    using ApacheWrapper::ApacheWrapper;
    void GenerateVirtualHost(const VirtualHost& site) override {
      ApacheWrapper::GenerateVirtualHost(site);
      // For "written" the site is written before the failure is raised.
      if (site.name == "written") throw NewError("symlink: permission denied");
    }
  } half_way_apache{&faulty_apache};
  ScopedSwap<LXC*> use_lxc(lxc, &half_way_lxc);
  ScopedSwap<Apache*> use_apache(apache, &half_way_apache);
  {
    std::lock_guard g(model.mutex);
    // "taken" exists before any creation, in the stopped state.
    model.containers["taken"] = false;
  }
  struct Case {
    std::string name, reason;
  };
  for (const Case& c :
       {Case{"made", "exit status 1"}, Case{"written", "symlink: permission denied"}, Case{"taken", "exit status 1"}}) {
    SCOPED_TRACE(c.name);
    CreatedTenant made = operations->CreateTenant(request(c.name));
    ASSERT_EQ(run(made.task), TaskState::Failed);
    EXPECT_EQ(queue->Status(made.task->ID()).second, c.reason);
    EXPECT_FALSE(GetTenant(made.id));
    if (c.name == "taken") {
      // The container that was already there stays; its creation removes only its own row.
      EXPECT_EQ(model.state("taken"), "stopped") << "not the creation's to remove";
    } else {
      expect_no_trace_of(c.name);
    }
  }
}

}  // namespace
}  // namespace vo::testing
