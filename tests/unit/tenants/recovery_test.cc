// Settling the tenant tasks a killed process left in the journal: each test
// makes the host and the store as a kill at one step of a task leaves them,
// then runs the start-up settlement.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <thread>

#include "auth/api_keys.h"
#include "core/util.h"
#include "store/api_keys.h"
#include "store/db.h"
#include "store/did_routes.h"
#include "store/events.h"
#include "store/tenant_tasks.h"
#include "tenants/recovery.h"
#include "tenants/tenant_host.h"

namespace vo::testing {
namespace {

// The identifier of the scan task that settles.
constexpr int64_t kScanTask = 4242;

// Notes which journal rows exist at each of the container adapter's steps:
// what a process killed right there would leave.
class JournalPeek : public LXCWrapper {
 public:
  using LXCWrapper::LXCWrapper;
  void Create(const std::string& name, const std::string& image, double disk, double memory, double cpu) override {
    peek("Create");
    LXCWrapper::Create(name, image, disk, memory, cpu);
  }
  void Rename(const std::string& old_name, const std::string& new_name, const std::string& domain) override {
    peek("Rename", old_name);
    LXCWrapper::Rename(old_name, new_name, domain);
  }
  void Remove(const std::string& name) override {
    peek("Remove", name);
    LXCWrapper::Remove(name);
  }
  void Start(const std::string& name) override {
    peek("Start", name);
    LXCWrapper::Start(name);
  }
  void Stop(const std::string& name) override {
    peek("Stop", name);
    LXCWrapper::Stop(name);
  }
  // "Create: create acme", "Remove: none", and the mark of a task under way
  // on the container: "Stop: stop acme  marked stop".
  std::vector<std::string> seen;

 private:
  void peek(const std::string& op, const std::string& name = "") {
    std::string marked;
    for (const LxdInstance& c : LXCWrapper::Instances())
      if (c.name == name && !c.config.task_under_way.empty()) marked = " marked " + c.config.task_under_way;
    std::vector<TenantTask> rows = ListTenantTasks();
    if (rows.empty()) seen.push_back(op + ": none" + marked);
    for (const TenantTask& t : rows) seen.push_back(op + ": " + t.kind + " " + t.name + " " + t.new_name + marked);
  }
};

class Recovery : public TenantTest {
 protected:
  // What start-up and the first scan do.
  static void settle() {
    RecordInterruptedCreations();
    SettleTenantTasks(kScanTask);
  }
  // A whole tenant made by the creation, with an owner, details and a route.
  std::string whole(const std::string& name) {
    std::string id = create(name, reseller_id);
    SetTenantDetails(id, "Acme Ltd", "Ann", "+49 30 1", "Street 1", "ann@acme.example", "notes");
    SetTenantDIDRoutes(id, {"4930123"});
    return id;
  }
  // The container (and what the model keeps of it) under another name.
  void move_container(const std::string& from, const std::string& to, bool running) {
    std::lock_guard g(model.mutex);
    if (from != to) {
      model.containers.erase(from);
      model.limits[to] = model.limits[from];
      model.limits.erase(from);
    }
    model.containers[to] = running;
  }
  // The mark an update, removal or stop writes on the container while it is under way.
  void mark_under_way(const std::string& name, const std::string& kind) {
    std::lock_guard g(model.mutex);
    model.user_keys[name][kTaskUnderWayKey] = kind;
  }
  void record(const std::string& id, const std::string& kind, const std::string& name, const std::string& new_name = "",
              bool running = false, const std::string& key = "") {
    RecordTenantTask(TenantTask{id, kind, name, new_name, "admin", running, key});
  }
  // The task was settled: its row is gone, and an event row and a WARN
  // record say so.
  void expect_settled(const std::string& kind) {
    EXPECT_TRUE(ListTenantTasks().empty());
    std::vector<Event> events = ListAllEvents(10);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.at(0).event, "tenant-task-recovered");
    EXPECT_EQ(events.at(0).username, "admin");
    EXPECT_EQ(events.at(0).data.at("task"), kind);
    EXPECT_FALSE(events.at(0).data.at("found").get<std::string>().empty());
    EXPECT_FALSE(events.at(0).data.at("done").get<std::string>().empty());
    std::vector<ordered_json> logged_records = logged("tenant-task-recovered");
    ASSERT_FALSE(logged_records.empty());
    EXPECT_EQ(logged_records.back()["level"], "WARN");
    EXPECT_EQ(logged_records.back()["task"], kind);
  }
  // Everything but the name and the limits, as stored.
  static Tenant kept(Tenant c) {
    c.name.clear();
    c.diskspace = c.memory = c.cpu = 0;
    return c;
  }
  static bool same(const Tenant& a, const Tenant& b) {
    Tenant x = kept(a), y = kept(b);
    return x.id == y.id && x.reseller_id == y.reseller_id && x.resource_plan_id == y.resource_plan_id &&
           x.company_name == y.company_name && x.contact_name == y.contact_name && x.email_address == y.email_address &&
           x.api_key_name == y.api_key_name && x.serial_number == y.serial_number && x.apps.size() == y.apps.size();
  }
};

// How far a creation came before the process ended.
struct creation_case {
  const char* label;
  bool container;  // the container was made
  bool finished;   // the body ran to its last step but one
};

TEST_F(Recovery, AnInterruptedCreationIsUndoneWhereverItStopped) {
  const creation_case cases[] = {
      {"queued, never ran", false, false},
      {"container made", true, false},
      {"all but the end", true, true},
  };
  for (const creation_case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string id;
    if (c.finished) {
      id = whole("acme");
      // Killed before its last host step, the mark that it finished.
      {
        std::lock_guard g(model.mutex);
        model.user_keys["acme"].erase(kCreatedForKey);
      }
      record(id, "create", "acme");
    } else {
      id = add_tenant("acme");
      SetTenantStatus(id, "uninitialized");
      if (c.container) {
        // The body writes its row before it makes the container.
        record(id, "create", "acme");
        std::lock_guard g(model.mutex);
        model.containers["acme"] = false;
        model.sip.insert("acme");
      }
    }
    settle();
    expect_no_trace_of("acme");
    EXPECT_FALSE(GetTenant(id));
    EXPECT_TRUE(ListTenantTasks().empty());
    EXPECT_EQ(ListAllEvents(1).at(0).event, "tenant-task-recovered");
  }
}

// Where a renaming update was when the process ended: the names LXD, the SIP
// proxy rows and the store carry, and the name the tenant must end with.
struct rename_case {
  const char* label;
  const char* lxd;
  bool lxd_running;
  const char* sip;
  const char* stored;
  const char* expected;
};

TEST_F(Recovery, AnInterruptedRenameLeavesTheTenantWholeUnderOneName) {
  const rename_case cases[] = {
      {"before the rename", "acme", true, "acme", "acme", "acme"},
      {"renamed in LXD, stopped", "acmenew", false, "acme", "acme", "acme"},
      {"renamed in LXD and started", "acmenew", true, "acme", "acme", "acme"},
      {"renamed on the host, not in the store", "acmenew", true, "acmenew", "acme", "acmenew"},
      {"renamed everywhere", "acmenew", true, "acmenew", "acmenew", "acmenew"},
  };
  for (const rename_case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string id = whole("acme");
    Tenant before = *GetTenant(id);
    apache->RemoveSite("acme");  // the rename's first step
    move_container("acme", c.lxd, c.lxd_running);
    {
      std::lock_guard g(model.mutex);
      model.sip.erase("acme");
      model.sip.insert(c.sip);
    }
    SetTenantName(id, c.stored);
    mark_under_way(c.lxd, "update");
    record(id, "update", "acme", "acmenew", true);

    settle();
    std::optional<Tenant> after = GetTenant(id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->name, c.expected);
    EXPECT_TRUE(same(before, *after));
    EXPECT_EQ(ListTenantDIDRoutes(id), std::vector<std::string>{"4930123"});
    EXPECT_TRUE(key_named(before.api_key_name));
    expect_on_host(c.expected);
    std::string away = std::string(c.expected) == "acme" ? "acmenew" : "acme";
    EXPECT_EQ(model.state(away), "absent");
    EXPECT_FALSE(model.has_site(away));
    expect_settled("update");

    ASSERT_EQ(run(operations->RemoveTenant(id, *GetUser(admin_id), "")), TaskState::Completed);
    expect_no_trace_of(c.expected);
  }
}

TEST_F(Recovery, AnUpdateThatStoppedTheTenantStartsItAgainWithTheStoredLimits) {
  std::string id = whole("acme");
  Tenant stored = *GetTenant(id);
  {
    std::lock_guard g(model.mutex);
    model.containers["acme"] = false;
    model.limits["acme"] = {stored.diskspace + 5, stored.memory, stored.cpu};  // set, not yet stored
  }
  mark_under_way("acme", "update");
  record(id, "update", "acme", "acme", true);
  settle();
  expect_on_host("acme");
  std::lock_guard g(model.mutex);
  EXPECT_EQ(model.limits["acme"], (HostModel::Limits{stored.diskspace, stored.memory, stored.cpu}));
}

TEST_F(Recovery, AnUpdateOfAStoppedTenantLeavesItStopped) {
  std::string id = whole("acme");
  SetTenantStatus(id, "stopped");
  {
    std::lock_guard g(model.mutex);
    model.containers["acme"] = true;  // started by the update for a step
  }
  mark_under_way("acme", "update");
  record(id, "update", "acme", "acme", false);
  settle();
  EXPECT_EQ(model.state("acme"), "stopped");
  expect_settled("update");
  EXPECT_EQ(model.user_keys["acme"].count(kTaskUnderWayKey), 0u) << "the mark goes when the settlement ends";
}

TEST_F(Recovery, AnInterruptedRemovalIsFinished) {
  std::string id = whole("acme");
  std::string key = GetTenant(id)->api_key_name;
  // Killed after the site and the key went, before the container did.
  mark_under_way("acme", "remove");
  apache->RemoveSite("acme");
  ApiKeyDel(key);
  record(id, "remove", "acme", "", false, key);
  settle();
  expect_no_trace_of("acme");
  EXPECT_FALSE(GetTenant(id));
  EXPECT_TRUE(ListDIDRoutes().empty());
  expect_settled("remove");
}

TEST_F(Recovery, AnInterruptedStartOrStopIsRunAgain) {
  std::string id = whole("acme");
  {
    std::lock_guard g(model.mutex);
    model.containers["acme"] = false;
  }
  SetTenantStatus(id, "stopped");
  record(id, "start", "acme");
  settle();
  EXPECT_EQ(model.state("acme"), "running");
  EXPECT_EQ(GetTenant(id)->status, "running");
  expect_settled("start");

  mark_under_way("acme", "stop");
  record(id, "stop", "acme");
  settle();
  EXPECT_EQ(model.state("acme"), "stopped");
  EXPECT_EQ(GetTenant(id)->status, "stopped");
  EXPECT_EQ(model.user_keys["acme"].count(kTaskUnderWayKey), 0u) << "the mark goes when the stop ends";
}

// A row that outlived its task (its delete failed) or came back with a
// database restored from a copy taken while the task ran, over a whole tenant
// whose container carries no mark of that task under way.
struct stale_case {
  const char* label;
  const char* kind;
  const char* stored_status;  // as the copy has it
};

TEST_F(Recovery, AStaleRowDestroysNothing) {
  const stale_case cases[] = {
      {"creation copied while it ran, finished since", "create", "uninitialized"},
      {"creation finished, its row's delete failed", "create", "running"},
      {"removal copied before it began, failed and undone since", "remove", "running"},
      {"stop copied while it ran, started since", "stop", "stopped"},
      {"update of a stopped tenant copied while it ran, started since", "update", "stopped"},
  };
  for (const stale_case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string id = whole("acme");
    Tenant before = *GetTenant(id);
    SetTenantStatus(id, c.stored_status);
    record(id, c.kind, "acme", "", false, before.api_key_name);
    settle();
    std::optional<Tenant> after = GetTenant(id);
    ASSERT_TRUE(after);
    EXPECT_TRUE(same(before, *after));
    EXPECT_EQ(after->status, "running");
    EXPECT_EQ(ListTenantDIDRoutes(id), std::vector<std::string>{"4930123"});
    EXPECT_TRUE(key_named(before.api_key_name));
    expect_on_host("acme");
    expect_settled(c.kind);

    ASSERT_EQ(run(operations->RemoveTenant(id, *GetUser(admin_id), "")), TaskState::Completed);
    expect_no_trace_of("acme");
  }
}

// A copy taken before the creation gave the tenant its key holds no key:
// the kept tenant gets a new one, stored and pushed into its container.
TEST_F(Recovery, AFinishedCreationFromACopyWithoutItsKeyGetsOne) {
  std::string id = whole("acme");
  std::string old_key = GetTenant(id)->api_key_name;
  ApiKeyDel(old_key);
  db->begin([&](Tx& tx) { exec(tx, "update containers set api_key_name = '' where uuid = ?", {id}); });
  SetTenantStatus(id, "uninitialized");
  record(id, "create", "acme");
  settle();
  std::optional<Tenant> after = GetTenant(id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, "running");
  // Named as a key given later is, whatever serial the container reports.
  EXPECT_EQ(after->api_key_name, "tenant-" + id);
  EXPECT_TRUE(key_named(after->api_key_name));
  expect_on_host("acme");
  expect_settled("create");
  std::lock_guard g(model.mutex);
  EXPECT_TRUE(model.pushed_keys.contains("acme"));
}

// That settlement ended at the key file (killed there, or the push failed):
// whatever it leaves, a key stored for the tenant is the one its file holds,
// and the next settlement gives it one.
TEST_F(Recovery, AKeptCreationsKeyEndedAtItsFileIsGivenAgainByTheNextSettlement) {
  std::string id = whole("acme");
  (void)ApiKeyDel(GetTenant(id)->api_key_name);
  db->begin([&](Tx& tx) { exec(tx, "update containers set api_key_name = '' where uuid = ?", {id}); });
  record(id, "create", "acme");
  // The stored key of the tenant against the key its file holds ("" for none).
  auto stored_key_in_file = [&] {
    std::string name = GetTenant(id)->api_key_name;
    if (name.empty()) return true;
    std::string pushed;
    {
      std::lock_guard g(model.mutex);
      pushed = model.pushed_keys["acme"];
    }
    for (const ApiKey& k : ListApiKeys())
      if (k.name == name) return k.key == Util::PasswordHash(pushed);
    return false;
  };
  FailNth(faulty_lxc, &LXC::PushAPIKeyToTenant, 1, "killed while writing the key file");
  settle();
  EXPECT_EQ(ListTenantTasks().size(), 1u);
  EXPECT_TRUE(stored_key_in_file()) << "a key stored that the file does not hold";

  SettleTenantTasks(kScanTask);
  expect_settled("create");
  ASSERT_FALSE(GetTenant(id)->api_key_name.empty());
  EXPECT_TRUE(stored_key_in_file());
}

// A rename's row without the update's mark on the container (a copy taken
// while the update ran, restored after it ended): LXD's name is kept, nothing
// is renamed back or stopped, though the row says the tenant was stopped.
TEST_F(Recovery, AnUpdateRowWithoutItsMarkKeepsTheTenantAsLxdHasIt) {
  std::string id = whole("acme");
  move_container("acme", "acmenew", true);
  {
    std::lock_guard g(model.mutex);
    model.inside.erase("acme");
    model.inside["acmenew"] = "acmenew";
  }
  record(id, "update", "acme", "acmenew", false);
  size_t mark = model.journal().size();
  settle();
  std::vector<std::string> j = model.journal();
  j.erase(j.begin(), j.begin() + static_cast<std::ptrdiff_t>(mark));
  EXPECT_EQ(position(j, "lxc.Rename"), -1);
  EXPECT_EQ(position(j, "lxc.Stop"), -1);
  EXPECT_EQ(position(j, "kamailio.RenameDomain"), -1);
  EXPECT_EQ(model.state("acmenew"), "running");
  EXPECT_EQ(model.state("acme"), "absent");
  EXPECT_EQ(GetTenant(id)->name, "acmenew");
  EXPECT_EQ(GetTenant(id)->status, "running");
  EXPECT_TRUE(model.has_site("acmenew"));
  expect_settled("update");
  EXPECT_NE(ListAllEvents(1).at(0).data.at("done").get<std::string>().find("update never began on the host"),
            std::string::npos);
}

// A removal or stop killed after its mark: the settlement finishes it. The
// removal's undo pass takes its mark away again.
TEST_F(Recovery, TheMarkOfARemovalOrStopIsTheEvidenceToActOn) {
  std::string id = whole("acme");
  FailNth(faulty_lxc, &LXC::Remove, 1, "lxd unreachable");
  EXPECT_EQ(run(operations->RemoveTenant(id, *GetUser(admin_id), "")), TaskState::Failed);
  expect_on_host("acme");
  EXPECT_EQ(model.user_keys["acme"].count(kTaskUnderWayKey), 0u) << "the undo pass clears the mark";

  mark_under_way("acme", "remove");
  record(id, "remove", "acme", "", false, GetTenant(id)->api_key_name);
  settle();
  expect_no_trace_of("acme");
  EXPECT_FALSE(GetTenant(id));
  expect_settled("remove");
}

TEST_F(Recovery, ARowWhoseSettlingFailsStaysForTheNextTry) {
  std::string id = whole("acme");
  mark_under_way("acme", "remove");
  record(id, "remove", "acme", "", false, GetTenant(id)->api_key_name);
  FailNth(faulty_lxc, &LXC::Remove, 1, "lxd unreachable");
  settle();
  EXPECT_EQ(ListTenantTasks().size(), 1u);
  ASSERT_EQ(logged("tenant-task-recovery-failed").size(), 1u);
  EXPECT_EQ(logged("tenant-task-recovery-failed")[0]["error"], "lxd unreachable");
  EXPECT_TRUE(key_named(GetTenant(id)->api_key_name)) << "the key stays while the container does";
  SettleTenantTasks(kScanTask);
  expect_no_trace_of("acme");
  EXPECT_TRUE(ListTenantTasks().empty());
}

TEST_F(Recovery, EveryHostStepOfATaskHasItsTenantRecorded) {
  JournalPeek peek(&faulty_lxc);
  ScopedSwap<LXC*> swap(lxc, &peek);
  std::string id = create("acme");
  UpdateTenantParams rename = unchanged_update(id);
  rename.name = "acmenew";
  rename.diskspace += 1;  // stops the container for the new disk
  ASSERT_EQ(run(operations->UpdateTenant(rename)), TaskState::Completed);
  ASSERT_EQ(run(operations->StopTenant(id, *GetUser(admin_id), "")), TaskState::Completed);
  ASSERT_EQ(run(operations->StartTenant(id, *GetUser(admin_id), "")), TaskState::Completed);
  ASSERT_EQ(run(operations->RemoveTenant(id, *GetUser(admin_id), "")), TaskState::Completed);
  EXPECT_EQ(peek.seen, (std::vector<std::string>{
                           "Create: create acme ",
                           "Rename: update acme acmenew marked update",
                           "Stop: update acme acmenew marked update",
                           "Start: update acme acmenew marked update",
                           "Stop: stop acmenew  marked stop",
                           "Start: start acmenew ",
                           "Remove: remove acmenew  marked remove",
                       }));
  EXPECT_TRUE(ListTenantTasks().empty());
}

TEST_F(Recovery, FinishedTasksLeaveNoRow) {
  std::string id = whole("acme");
  EXPECT_TRUE(ListTenantTasks().empty());
  FailNth(faulty_apache, &Apache::Apply, 1, "reload refused");
  CreatedTenant failed = operations->CreateTenant(request("other"));
  EXPECT_EQ(run(failed.task), TaskState::Failed);
  ASSERT_EQ(run(operations->StopTenant(id, *GetUser(admin_id), "")), TaskState::Completed);
  ASSERT_EQ(run(operations->StartTenant(id, *GetUser(admin_id), "")), TaskState::Completed);
  ASSERT_EQ(run(operations->RemoveTenant(id, *GetUser(admin_id), "")), TaskState::Completed);
  EXPECT_TRUE(ListTenantTasks().empty());
}

// Ends a settlement at its Nth write to the host, as a kill right there would:
// that write is not made and nothing after it runs. A kill is no answer of a
// peer, so it is raised as no adapter raises (an adapter raises errors). A
// peer can also be down: its reads fail.
struct killed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct kill_switch {
  int at = 0;      // the write that is not made; 0 for none
  int writes = 0;  // writes asked for so far
  bool lxd_down = false, sip_down = false;
  void step(const std::string& what) {
    if (++writes == at) throw killed("killed before " + what);
  }
};

class KilledLXC : public LXCWrapper {
 public:
  KilledLXC(LXC* target, kill_switch& k) : LXCWrapper(target), k_(k) {}
  std::vector<LxdInstance> Instances() override {
    if (k_.lxd_down) throw NewError("Get \"http://unix.socket/1.0\": connection refused");
    return LXCWrapper::Instances();
  }
  std::string Configure(const std::string& name, const std::string& domain) override {
    k_.step("Configure");
    return LXCWrapper::Configure(name, domain);
  }
  void Rename(const std::string& old_name, const std::string& new_name, const std::string& domain) override {
    k_.step("Rename");
    LXCWrapper::Rename(old_name, new_name, domain);
  }
  void NameInside(const std::string& name, const std::string& former_name, const std::string& domain) override {
    k_.step("NameInside");
    LXCWrapper::NameInside(name, former_name, domain);
  }
  void Start(const std::string& name) override {
    k_.step("Start");
    LXCWrapper::Start(name);
  }
  void Stop(const std::string& name) override {
    k_.step("Stop");
    LXCWrapper::Stop(name);
  }
  void SetResourceLimit(const std::string& name, double disk, double memory, double cpu) override {
    k_.step("SetResourceLimit");
    LXCWrapper::SetResourceLimit(name, disk, memory, cpu);
  }
  void SetUserKey(const std::string& name, const std::string& key, const std::string& value) override {
    k_.step("SetUserKey");
    LXCWrapper::SetUserKey(name, key, value);
  }
  void InstallPackage(const std::string& name, const std::string& package) override {
    k_.step("InstallPackage");
    LXCWrapper::InstallPackage(name, package);
  }
  void RemovePackage(const std::string& name, const std::string& package) override {
    k_.step("RemovePackage");
    LXCWrapper::RemovePackage(name, package);
  }

 private:
  kill_switch& k_;
};

class KilledKamailio : public KamailioWrapper {
 public:
  KilledKamailio(Kamailio* target, kill_switch& k) : KamailioWrapper(target), k_(k) {}
  KamailioDomain GetDomain(const std::string& name) override {
    if (k_.sip_down) return {"", NewError("Can't connect to server on '127.0.0.1' (111)")};
    return KamailioWrapper::GetDomain(name);
  }
  std::map<std::string, KamailioRows> GetRows(const std::vector<std::string>& names) override {
    if (k_.sip_down) throw NewError("Can't connect to server on '127.0.0.1' (111)");
    return KamailioWrapper::GetRows(names);
  }
  void RenameDomain(const std::string& old_name, const std::string& new_name, const std::string& domain) override {
    k_.step("RenameDomain");
    KamailioWrapper::RenameDomain(old_name, new_name, domain);
  }
  void CreateDomain(const std::string& name, const std::string& domain, const std::string& address) override {
    k_.step("CreateDomain");
    KamailioWrapper::CreateDomain(name, domain, address);
  }
  Error RemoveDomain(const std::string& name) override {
    k_.step("RemoveDomain");
    return KamailioWrapper::RemoveDomain(name);
  }
  void ApplyDID(bool enabled, const DialPlan& plan) override {
    k_.step("ApplyDID");
    KamailioWrapper::ApplyDID(enabled, plan);
  }

 private:
  kill_switch& k_;
};

class KilledApache : public ApacheWrapper {
 public:
  KilledApache(Apache* target, kill_switch& k) : ApacheWrapper(target), k_(k) {}
  void RemoveSite(const std::string& name) override {
    k_.step("RemoveSite");
    ApacheWrapper::RemoveSite(name);
  }
  void GenerateVirtualHost(const VirtualHost& site) override {
    k_.step("GenerateVirtualHost");
    ApacheWrapper::GenerateVirtualHost(site);
  }
  void EnableSite(const std::string& name) override {
    k_.step("EnableSite");
    ApacheWrapper::EnableSite(name);
  }
  void Apply() override {
    k_.step("Apply");
    ApacheWrapper::Apply();
  }

 private:
  kill_switch& k_;
};

// Where each piece of a renaming update ("acme" to "acmenew") was left: by a
// kill in the rename, in its undo pass or in an earlier settlement.
struct piece_case {
  const char* label;
  const char* lxd;     // the name LXD carries the container under
  bool running;        // its run state
  const char* sip;     // the name the SIP rows are under; "" for none
  const char* inside;  // the name the container's own setup gives
  const char* stored;  // the stored name
  const char* expected;
};

// What the host and the store hold of the tenant, both names.
struct end_state {
  std::string stored, status;
  std::map<std::string, std::string> containers, inside, marks;
  std::set<std::string> sip, sites, chains, packages, apps;
  size_t rows = 0;
  bool operator==(const end_state&) const = default;
};

std::ostream& operator<<(std::ostream& out, const end_state& e) {
  out << "stored " << e.stored << " " << e.status << ", rows " << e.rows;
  for (const auto* map : {&e.containers, &e.inside, &e.marks}) {
    out << ",";
    for (const auto& [n, s] : *map) out << " " << n << "=" << s;
  }
  for (const auto* set : {&e.sip, &e.sites, &e.chains, &e.packages, &e.apps}) {
    out << ",";
    for (const std::string& n : *set) out << " " << n;
  }
  return out;
}

class SettlementTable : public Recovery {
 protected:
  void SetUp() override {
    Recovery::SetUp();
    lxd_swap = std::make_unique<ScopedSwap<LXC*>>(lxc, &killed_lxc);
    sip_swap = std::make_unique<ScopedSwap<Kamailio*>>(kamailio, &killed_kamailio);
    web_swap = std::make_unique<ScopedSwap<Apache*>>(apache, &killed_apache);
  }
  void TearDown() override {
    web_swap.reset();
    sip_swap.reset();
    lxd_swap.reset();
    Recovery::TearDown();
  }
  // The tenant whole as "acme", then left as the case says.
  std::string leave(const piece_case& c) {
    std::string id = whole("acme");
    apache->RemoveSite("acme");  // the rename's first step
    move_container("acme", c.lxd, c.running);
    {
      std::lock_guard g(model.mutex);
      model.inside.erase("acme");
      model.inside[c.lxd] = c.inside;
      model.sip.erase("acme");
      if (*c.sip) model.sip.insert(c.sip);
    }
    SetTenantName(id, c.stored);
    mark_under_way(c.lxd, "update");
    record(id, "update", "acme", "acmenew", true);
    return id;
  }
  end_state now(const std::string& id) {
    end_state e;
    std::optional<Tenant> t = GetTenant(id);
    e.stored = t ? t->name : "";
    e.status = t ? t->status : "";
    if (t) {
      for (const auto& [key, app] : t->apps)
        if (app.active) e.apps.insert(key);
    }
    e.rows = ListTenantTasks().size();
    for (const std::string n : {"acme", "acmenew"}) {
      e.containers[n] = model.state(n);
      if (model.has_site(n)) e.sites.insert(n);
      std::lock_guard g(model.mutex);
      if (model.inside.count(n)) e.inside[n] = model.inside[n];
      if (model.user_keys[n].contains(kTaskUnderWayKey)) e.marks[n] = model.user_keys[n][kTaskUnderWayKey];
      for (const std::string& package : model.packages[n]) e.packages.insert(n + ":" + package);
      if (model.sip.count(n)) e.sip.insert(n);
      if (model.chains.count(n)) e.chains.insert(n);
    }
    return e;
  }
  // For each of the first run's WRITES host writes: leaves the tenant as
  // LEAVE_CASE does, kills the settlement before that write, settles again,
  // and expects the end state ONCE.
  void killed_at_each_write(int writes, const std::function<std::string()>& leave_case, const end_state& once) {
    for (int at = 1; at <= writes; ++at) {
      SCOPED_TRACE("killed at write " + std::to_string(at));
      std::string id = leave_case();
      kill.writes = 0;
      kill.at = at;
      settle();
      kill.at = 0;
      settle();
      EXPECT_EQ(now(id), once);
      clear(id);
    }
  }
  // Takes the tenant away again, whatever state it is in.
  void clear(const std::string& id) {
    kill = {};
    DeleteTenantRows(id);
    for (const TenantTask& t : ListTenantTasks()) ClearTenantTask(t.id);
    for (const ApiKey& k : ListApiKeys()) ApiKeyDel(k.name);
    std::lock_guard g(model.mutex);
    for (const std::string n : {"acme", "acmenew"}) {
      model.containers.erase(n);
      model.user_keys.erase(n);
      model.packages.erase(n);
      model.inside.erase(n);
      model.sip.erase(n);
      model.files->files.erase(HostModel::link(n));
      model.chains.erase(n);
    }
  }

  kill_switch kill;
  KilledLXC killed_lxc{&faulty_lxc, kill};
  KilledKamailio killed_kamailio{&faulty_kamailio, kill};
  KilledApache killed_apache{&faulty_apache, kill};
  std::unique_ptr<ScopedSwap<LXC*>> lxd_swap;
  std::unique_ptr<ScopedSwap<Kamailio*>> sip_swap;
  std::unique_ptr<ScopedSwap<Apache*>> web_swap;
};

const piece_case kPieces[] = {
    {"before the rename", "acme", true, "acme", "acme", "acme", "acme"},
    {"renamed in LXD, stopped", "acmenew", false, "acme", "acme", "acme", "acme"},
    {"renamed in LXD and started, setup not yet", "acmenew", true, "acme", "acme", "acme", "acme"},
    {"renamed in LXD, set up, rows not moved", "acmenew", true, "acme", "acmenew", "acme", "acme"},
    {"rows moved, name not stored", "acmenew", true, "acmenew", "acmenew", "acme", "acmenew"},
    {"rows moved, setup still the old", "acmenew", true, "acmenew", "acme", "acme", "acmenew"},
    {"renamed everywhere", "acmenew", true, "acmenew", "acmenew", "acmenew", "acmenew"},
    {"undo renamed LXD back only", "acme", true, "acmenew", "acmenew", "acmenew", "acme"},
    {"undo renamed LXD back, setup the old", "acme", false, "acmenew", "acme", "acmenew", "acme"},
    {"no rows, LXD renamed", "acmenew", true, "", "acmenew", "acmenew", "acmenew"},
    {"no rows, LXD not renamed", "acme", true, "", "acme", "acme", "acme"},
};

TEST_F(SettlementTable, EveryPieceInEveryStateEndsTheSameRunOnceTwiceOrKilledAtEachStep) {
  for (const piece_case& c : kPieces) {
    SCOPED_TRACE(c.label);
    // Run once: the tenant whole under the expected name, nothing under the other.
    std::string id = leave(c);
    kill.writes = 0;
    settle();
    end_state once = now(id);
    EXPECT_EQ(once.stored, c.expected);
    EXPECT_EQ(once.rows, 0u);
    expect_on_host(c.expected);
    std::string away = std::string(c.expected) == "acme" ? "acmenew" : "acme";
    EXPECT_EQ(once.containers[away], "absent");
    EXPECT_FALSE(once.sip.contains(away));
    EXPECT_FALSE(once.sites.contains(away));
    EXPECT_EQ(once.inside[c.expected], c.expected);
    const int writes = kill.writes;

    EXPECT_TRUE(once.marks.empty()) << "the mark goes last";

    // Run twice: the same row settled again changes nothing, with its mark
    // (killed before the row's delete) or without it (the row back from a copy).
    for (bool marked : {true, false}) {
      if (marked) mark_under_way(c.expected, "update");
      record(id, "update", "acme", "acmenew", true);
      settle();
      EXPECT_EQ(now(id), once) << (marked ? "run twice" : "run twice, no mark");
    }
    clear(id);

    // Killed before each write of the first run, then run again.
    killed_at_each_write(
        writes, [&] { return leave(c); }, once);

    // A peer that cannot be read: nothing changes and the row stays; once it
    // can be read, the same end.
    for (bool kamailio_down : {false, true}) {
      SCOPED_TRACE(kamailio_down ? "SIP proxy database down" : "LXD down");
      id = leave(c);
      end_state left = now(id);
      kill.sip_down = kamailio_down;
      kill.lxd_down = !kamailio_down;
      settle();
      EXPECT_EQ(now(id), left);
      EXPECT_FALSE(logged("tenant-task-recovery-failed").empty());
      kill.sip_down = kill.lxd_down = false;
      settle();
      EXPECT_EQ(now(id), once);
      clear(id);
    }
  }
}

// Where an update left the add-on packages of a tenant that kept its name,
// and whether its container carries the update's mark.
struct package_case {
  const char* label;
  bool marked;
  bool running_at_start;           // as the row has it; the container runs now
  std::set<std::string> apps;      // the stored add-ons
  std::set<std::string> packages;  // installed in the container
  std::set<std::string> expected_packages;
  const char* expected_state;   // of the container
  const char* expected_status;  // stored
};

const package_case kPackagePieces[] = {
    {"installed, killed before its row", true, true, {}, {"quastor"}, {}, "running", "running"},
    {"removed, killed before its row went", true, true, {"performance"}, {}, {"performance"}, "running", "running"},
    {"rows and packages in line", true, true, {"performance"}, {"performance"}, {"performance"}, "running", "running"},
    {"began stopped, started for its packages",
     true,
     false,
     {"performance", "zrq-basic"},
     {"quastor"},
     {"performance"},
     "stopped",
     "stopped"},
    {"no mark: a copy's row, the tenant started since",
     false,
     false,
     {"performance"},
     {"quastor"},
     {"quastor"},
     "running",
     "running"},
    {"no mark, packages in line", false, true, {"performance"}, {"performance"}, {"performance"}, "running", "running"},
};

TEST_F(SettlementTable, PackagesFollowTheStoredAddOnsOnlyWithTheMarkRunOnceTwiceOrKilledAtEachStep) {
  auto leave_packages = [&](const package_case& c) {
    std::string id = whole("acme");
    for (const std::string& key : c.apps) EnableTenantApp(id, key, -1);
    SetTenantStatus(id, c.running_at_start ? "running" : "stopped");
    {
      std::lock_guard g(model.mutex);
      model.packages["acme"] = c.packages;
    }
    if (c.marked) mark_under_way("acme", "update");
    record(id, "update", "acme", "", c.running_at_start);
    return id;
  };
  for (const package_case& c : kPackagePieces) {
    SCOPED_TRACE(c.label);
    std::string id = leave_packages(c);
    kill.writes = 0;
    settle();
    end_state once = now(id);
    std::set<std::string> expected;
    for (const std::string& package : c.expected_packages) expected.insert("acme:" + package);
    EXPECT_EQ(once.packages, expected);
    EXPECT_EQ(once.containers["acme"], c.expected_state);
    EXPECT_EQ(once.status, c.expected_status);
    EXPECT_EQ(once.apps, c.apps) << "the stored add-ons stay";
    EXPECT_EQ(once.rows, 0u);
    EXPECT_TRUE(once.marks.empty());
    std::vector<Event> events = ListAllEvents(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data.at("found").get<std::string>().find("without an update under way") != std::string::npos,
              !c.marked);
    const int writes = kill.writes;

    // Run twice: with the mark (killed before the row's delete), or without it.
    for (bool marked : {c.marked, false}) {
      if (marked) mark_under_way("acme", "update");
      record(id, "update", "acme", "", c.running_at_start);
      settle();
      EXPECT_EQ(now(id), once) << (marked ? "run twice" : "run twice, no mark");
    }
    clear(id);

    killed_at_each_write(
        writes, [&] { return leave_packages(c); }, once);

    // A package that cannot be read is never taken as absent: it is left as
    // it is, and the settlement still ends (the tenant's own tools answered).
    if (!c.marked) continue;
    id = leave_packages(c);
    {
      std::lock_guard g(model.mutex);
      model.unreadable_packages = {"quastor"};
    }
    settle();
    end_state unread = now(id);
    std::set<std::string> left_as_is = once.packages;
    left_as_is.erase("acme:quastor");
    if (c.packages.contains("quastor")) left_as_is.insert("acme:quastor");
    EXPECT_EQ(unread.packages, left_as_is);
    EXPECT_EQ(unread.rows, 0u);
    EXPECT_TRUE(unread.marks.empty());
    EXPECT_NE(
        ListAllEvents(1).at(0).data.at("found").get<std::string>().find("package quastor of acme could not be read"),
        std::string::npos);
    {
      std::lock_guard g(model.mutex);
      model.unreadable_packages.clear();
    }
    clear(id);
  }
}

// What the container's package tools answer, as its root may have left them:
// the settlement ends whatever they answer, leaves the packages it cannot
// read or change as they are and says so, and never holds a stop.
struct package_answer_case {
  const char* label;
  const char* tool;  // HostModel::package_tool
  const char* said;  // in the event's "found" or "done"
};

TEST_F(SettlementTable, WhatThePackageToolsAnswerNeverHoldsTheSettlement) {
  const package_answer_case cases[] = {
      {"no package tool", "absent", "no package manager in acme"},
      {"an answer no tool gives", "nonsense", "package quastor of acme could not be read (package quastor could not"},
      {"installs and removals refused", "refused", "package performance could not be installed (E: Could not open"},
      {"removal refused too", "refused", "package quastor could not be removed (E: Could not open"},
  };
  for (const package_answer_case& c : cases) {
    for (bool by_stop : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (by_stop ? ", settled by a stop" : ", settled by the scan"));
      // An update that added "performance" and removed "quastor", killed.
      std::string id = whole("acme");
      EnableTenantApp(id, "performance", -1);
      {
        std::lock_guard g(model.mutex);
        model.packages["acme"] = {"quastor"};
        model.package_tool = c.tool;
      }
      mark_under_way("acme", "update");
      record(id, "update", "acme", "", true);
      if (by_stop) {
        ASSERT_EQ(run(operations->StopTenant(id, *GetUser(admin_id), "")), TaskState::Completed);
        EXPECT_EQ(model.state("acme"), "stopped");
      } else {
        settle();
        EXPECT_EQ(model.state("acme"), "running");
      }
      end_state e = now(id);
      EXPECT_EQ(e.rows, 0u);
      EXPECT_TRUE(e.marks.empty());
      EXPECT_EQ(e.packages, std::set<std::string>{"acme:quastor"}) << "left as it is";
      EXPECT_EQ(e.apps, std::set<std::string>{"performance"});
      std::vector<Event> events = ListAllEvents(10);
      bool said = false;
      for (const Event& ev : events) {
        if (ev.event != "tenant-task-recovered") continue;
        said = ev.data.at("found").get<std::string>().find(c.said) != std::string::npos ||
               ev.data.at("done").get<std::string>().find(c.said) != std::string::npos;
        break;
      }
      EXPECT_TRUE(said) << c.said;
      EXPECT_TRUE(logged("tenant-task-recovery-failed").empty());
      {
        std::lock_guard g(model.mutex);
        model.package_tool.clear();
      }
      clear(id);
    }
  }
}

// A settlement that keeps failing on what the container answers (its own
// setup refused) gives up at the third scan: the tenant is kept as LXD has it,
// the row goes, one ERROR record says what was left. Until then a failed
// settlement leaves the run state as it found it. Scans while LXD cannot be
// reached do not count.
TEST_F(SettlementTable, ASettlementFailingOnWhatTheContainerAnswersGivesUpAtTheBound) {
  std::string id = leave(kPieces[1]);  // renamed in LXD, stopped
  faulty_lxc.fail_always(&LXC::NameInside, "sh: 1: hostname: not found");
  kill.lxd_down = true;
  for (int scan = 0; scan < kSettleAttempts + 1; ++scan) SettleTenantTasks(kScanTask);
  kill.lxd_down = false;
  ASSERT_EQ(ListTenantTasks().size(), 1u) << "scans without LXD do not count";
  for (int scan = 1; scan < kSettleAttempts; ++scan) {
    SCOPED_TRACE("scan " + std::to_string(scan));
    SettleTenantTasks(kScanTask);
    ASSERT_EQ(ListTenantTasks().size(), 1u);
    EXPECT_EQ(model.state("acme"), "stopped") << "started for a step, stopped again";
    EXPECT_EQ(model.state("acmenew"), "absent");
  }
  EXPECT_TRUE(logged("tenant-task-recovery-abandoned").empty());
  SettleTenantTasks(kScanTask);
  EXPECT_TRUE(ListTenantTasks().empty());
  std::vector<ordered_json> abandoned = logged("tenant-task-recovery-abandoned");
  ASSERT_EQ(abandoned.size(), 1u);
  EXPECT_EQ(abandoned[0]["level"], "ERROR");
  EXPECT_EQ(abandoned[0]["task"], "update");
  EXPECT_EQ(abandoned[0]["attempts"], kSettleAttempts);
  EXPECT_EQ(abandoned[0]["error"], "sh: 1: hostname: not found");
  EXPECT_EQ(abandoned[0]["left"], "tenant kept stopped as LXD has it, container acme");
  EXPECT_EQ(GetTenant(id)->name, "acme");
  EXPECT_EQ(GetTenant(id)->status, "stopped");
  EXPECT_EQ(model.state("acme"), "stopped");
  {
    std::lock_guard g(model.mutex);
    EXPECT_FALSE(model.user_keys["acme"].contains(kTaskUnderWayKey));
  }
  // The operator has the tenant in hand again.
  EXPECT_EQ(run(operations->StartTenant(id, *GetUser(admin_id), "")), TaskState::Completed);
  EXPECT_EQ(model.state("acme"), "running");
}

// A removal asked for while a row of its tenant cannot be settled completes:
// the tenant gone under every name the row gives, with no package read and
// no step of the update run again.
TEST_F(SettlementTable, ARemovalSupersedesAnUnsettledRow) {
  for (const piece_case& c : kPieces) {
    SCOPED_TRACE(c.label);
    std::string id = leave(c);
    faulty_lxc.fail_always(&LXC::NameInside, "sh: 1: hostname: not found");
    {
      std::lock_guard g(model.mutex);
      model.package_tool = "refused";
    }
    const size_t mark = model.journal().size();
    ASSERT_EQ(run(operations->RemoveTenant(id, *GetUser(admin_id), "")), TaskState::Completed);
    std::vector<std::string> j = model.journal();
    j.erase(j.begin(), j.begin() + static_cast<std::ptrdiff_t>(mark));
    for (const char* step : {"lxc.NameInside", "lxc.Rename", "lxc.InstallPackage", "lxc.RemovePackage"})
      EXPECT_EQ(position(j, step), -1) << step;
    expect_no_trace_of("acme");
    expect_no_trace_of("acmenew");
    EXPECT_FALSE(GetTenant(id));
    EXPECT_TRUE(ListTenantTasks().empty());
    clear(id);
    {
      std::lock_guard g(model.mutex);
      model.package_tool.clear();
    }
  }
}

// A task of the tenant asked for while its row is unsettled settles the row
// first, or is refused and leaves it: a rename killed, its first settlement
// failed (the SIP proxy's database down), then a start.
TEST_F(SettlementTable, AStartBeforeTheRowIsSettledNeverDropsIt) {
  std::string id = leave(kPieces[3]);
  kill.sip_down = true;
  settle();
  ASSERT_EQ(ListTenantTasks().size(), 1u);
  std::shared_ptr<Task> start = operations->StartTenant(id, *GetUser(admin_id), "");
  ASSERT_EQ(run(start), TaskState::Failed);
  EXPECT_EQ(queue->Status(start->ID()).second,
            "The interrupted update task of tenant acme is not settled yet; it is tried again at the next scan");
  ASSERT_EQ(ListTenantTasks().size(), 1u);
  EXPECT_EQ(ListTenantTasks()[0].kind, "update");
  // Once the database is back, the next task settles it first.
  kill.sip_down = false;
  ASSERT_EQ(run(operations->StopTenant(id, *GetUser(admin_id), "")), TaskState::Completed);
  EXPECT_TRUE(ListTenantTasks().empty());
  EXPECT_EQ(GetTenant(id)->name, "acme");
  EXPECT_EQ(model.state("acme"), "stopped");
  std::lock_guard g(model.mutex);
  EXPECT_TRUE(model.sip.count("acme"));
  EXPECT_EQ(model.inside["acme"], "acme");
}

// A start run again by the settlement reports as the scan's task, never as 0.
TEST_F(Recovery, AStartRunAgainCarriesTheScanTaskIdentifier) {
  std::string id = whole("acme");
  {
    std::lock_guard g(model.mutex);
    model.containers["acme"] = false;
  }
  record(id, "start", "acme");
  settle();
  json started = admin.pushed("starting-container");
  EXPECT_EQ(started["data"]["task_id"], kScanTask);
  expect_settled("start");
}

// A creation whose name LXD held already (a container the scan had not
// adopted), killed after the helper refused to make it: the settlement takes
// the stored tenant away and leaves that container.
TEST_F(Recovery, ASettledCreationLeavesAContainerLxdHeldBefore) {
  std::string id = add_tenant("acme");
  SetTenantStatus(id, "uninitialized");
  {
    std::lock_guard g(model.mutex);
    model.containers["acme"] = true;
    model.sip.insert("acme");
  }
  RecordTenantTask(TenantTask{id, "create", "acme", "", "admin", false, "", true});
  settle();
  EXPECT_FALSE(GetTenant(id));
  EXPECT_EQ(model.state("acme"), "running");
  std::lock_guard g(model.mutex);
  EXPECT_TRUE(model.sip.count("acme"));
}

// A creation killed while still queued never began its body: a container
// of its name is one LXD held before, and stays.
TEST_F(Recovery, AQueuedCreationLeavesAContainerLxdHeldBefore) {
  std::string id = add_tenant("acme");
  SetTenantStatus(id, "uninitialized");
  {
    std::lock_guard g(model.mutex);
    model.containers["acme"] = true;
    model.sip.insert("acme");
  }
  settle();
  EXPECT_FALSE(GetTenant(id));
  EXPECT_TRUE(ListTenantTasks().empty());
  EXPECT_EQ(model.state("acme"), "running");
  std::lock_guard g(model.mutex);
  EXPECT_TRUE(model.sip.count("acme"));
}

// A stop cut short by a kill whose first run again fails keeps its row and
// its mark: the next scan stops the tenant.
TEST_F(Recovery, AStopWhoseRunAgainFailsIsRunAgainAtTheNextScan) {
  std::string id = whole("acme");
  mark_under_way("acme", "stop");
  record(id, "stop", "acme");
  FailNth(faulty_lxc, &LXC::Stop, 1, "Failed to stop: timed out");
  settle();
  ASSERT_EQ(ListTenantTasks().size(), 1u);
  EXPECT_EQ(ListTenantTasks()[0].kind, "stop");
  {
    std::lock_guard g(model.mutex);
    EXPECT_EQ(model.user_keys["acme"][kTaskUnderWayKey], "stop");
  }
  SettleTenantTasks(kScanTask);
  EXPECT_EQ(model.state("acme"), "stopped");
  EXPECT_EQ(GetTenant(id)->status, "stopped");
  expect_settled("stop");
}

// An upgrade writes its row and marks the container before it upgrades; one
// killed half way is run again while the container runs, and what that
// answers settles the row all the same.
TEST_F(Recovery, AnUpgradeKilledHalfWayIsRunAgain) {
  std::string id = whole("acme");
  model.upgrade_error = NewError("E: dpkg was interrupted");
  std::shared_ptr<Task> batch = operations->UpgradeTenants({id}, *GetUser(admin_id), "");
  ASSERT_EQ(run(batch), TaskState::Completed);
  json failed = admin.link->wait_for([](const json& m) { return m.value("event", "") == "container-upgrade-failed"; });
  const int64_t sub = failed["data"]["task_id"].get<int64_t>();
  for (int i = 0; i < 1000 && queue->Status(sub).first == "active"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(queue->Status(sub).first, "completed");
  EXPECT_TRUE(ListTenantTasks().empty());
  {
    std::lock_guard g(model.mutex);
    EXPECT_FALSE(model.user_keys["acme"].contains(kTaskUnderWayKey));
  }
  struct upgrade_case {
    const char* label;
    bool marked;
    bool running;
    int upgrades;
  };
  const upgrade_case cases[] = {
      {"killed half way", true, true, 1},
      {"killed half way, stopped since", true, false, 0},
      {"a copy's row, no mark", false, true, 0},
  };
  for (const upgrade_case& c : cases) {
    SCOPED_TRACE(c.label);
    {
      std::lock_guard g(model.mutex);
      model.containers["acme"] = c.running;
    }
    if (c.marked) mark_under_way("acme", "upgrade");
    record(id, "upgrade", "acme");
    const size_t mark = model.journal().size();
    settle();
    std::vector<std::string> j = model.journal();
    j.erase(j.begin(), j.begin() + static_cast<std::ptrdiff_t>(mark));
    EXPECT_EQ(occurrences(j, "lxc.Upgrade"), c.upgrades);
    EXPECT_EQ(model.state("acme"), c.running ? "running" : "stopped");
    expect_settled("upgrade");
    std::lock_guard g(model.mutex);
    EXPECT_FALSE(model.user_keys["acme"].contains(kTaskUnderWayKey));
  }
}

// A name that an unsettled row gives is refused to another tenant's rename,
// ignoring letter case, and a name another tenant took since is passed over
// by the settlement.
TEST_F(Recovery, ANameAnUnsettledRowHoldsIsNotGivenToAnotherTenant) {
  std::string id = whole("acme");
  std::string beta = whole("beta");
  mark_under_way("acme", "update");
  record(id, "update", "acme", "acmenew", true);
  for (const char* name : {"acmenew", "AcmeNew"}) {
    SCOPED_TRACE(name);
    UpdateTenantParams p = unchanged_update(beta);
    p.name = name;
    std::string refused;
    try {
      operations->UpdateTenant(p);
    } catch (const WrappedError& e) {
      refused = e.message();
    }
    EXPECT_EQ(refused, std::string("Tenant name ") + name + " is held by an interrupted task that is not settled yet");
    EXPECT_EQ(GetTenant(beta)->name, "beta");
  }
}

TEST_F(Recovery, TheSettlementPassesOverANameAnotherTenantTookSince) {
  std::string id = whole("acme");
  std::string beta = whole("beta");
  // The rename of acme stopped half way: LXD carries the new name, the SIP
  // rows are still under the old one. Then beta was renamed onto "acme".
  apache->RemoveSite("acme");
  move_container("acme", "acmenew", true);
  {
    std::lock_guard g(model.mutex);
    model.inside.erase("acme");
    model.inside["acmenew"] = "acme";
  }
  mark_under_way("acmenew", "update");
  record(id, "update", "acme", "acmenew", true);
  SetTenantName(id, "acmenew");  // the rename's store step
  SetTenantName(beta, "acme");
  move_container("beta", "acme", true);
  {
    std::lock_guard g(model.mutex);
    model.sip.erase("beta");
    model.inside["acme"] = "acme";
  }
  settle();
  EXPECT_TRUE(ListTenantTasks().empty());
  EXPECT_EQ(GetTenant(id)->name, "acmenew");
  EXPECT_EQ(GetTenant(beta)->name, "acme");
  expect_on_host("acmenew");
  EXPECT_EQ(model.state("acme"), "running");
  std::lock_guard g(model.mutex);
  EXPECT_TRUE(model.sip.count("acme"));
}

}  // namespace
}  // namespace vo::testing
