// Settling the tenant tasks a killed process left in the journal: each test
// makes the host and the store as a kill at one step of a task leaves them,
// then runs the start-up settlement.
#include <gtest/gtest.h>

#include "auth/api_keys.h"
#include "store/api_keys.h"
#include "store/did_routes.h"
#include "store/events.h"
#include "store/tenant_tasks.h"
#include "tenants/recovery.h"
#include "tenants/tenant_host.h"

namespace vo::testing {
namespace {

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
    peek("Rename");
    LXCWrapper::Rename(old_name, new_name, domain);
  }
  void Remove(const std::string& name) override {
    peek("Remove");
    LXCWrapper::Remove(name);
  }
  void Start(const std::string& name) override {
    peek("Start");
    LXCWrapper::Start(name);
  }
  void Stop(const std::string& name) override {
    peek("Stop");
    LXCWrapper::Stop(name);
  }
  std::vector<std::string> seen;  // "Create: create acme", "Remove: none"

 private:
  void peek(const std::string& op) {
    std::vector<TenantTask> rows = ListTenantTasks();
    if (rows.empty()) seen.push_back(op + ": none");
    for (const TenantTask& t : rows) seen.push_back(op + ": " + t.kind + " " + t.name + " " + t.new_name);
  }
};

class Recovery : public TenantTest {
 protected:
  // What start-up and the first scan do.
  static void settle() {
    RecordInterruptedCreations();
    SettleTenantTasks();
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
  void record(const std::string& id, const std::string& kind, const std::string& name,
              const std::string& new_name = "", bool running = false, const std::string& key = "") {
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
      record(id, "create", "acme");
    } else {
      id = add_tenant("acme");
      SetTenantStatus(id, "uninitialized");
      if (c.container) {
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
    apache->RemoveContainer("acme");  // the rename's first step
    move_container("acme", c.lxd, c.lxd_running);
    {
      std::lock_guard g(model.mutex);
      model.sip.erase("acme");
      model.sip.insert(c.sip);
    }
    SetTenantName(id, c.stored);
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

    ASSERT_EQ(run(actions->RemoveTenant(id, *GetUser(admin_id), "")), TaskState::Completed);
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
  record(id, "update", "acme", "acme", false);
  settle();
  EXPECT_EQ(model.state("acme"), "stopped");
  expect_settled("update");
}

TEST_F(Recovery, AnInterruptedRemovalIsFinished) {
  std::string id = whole("acme");
  std::string key = GetTenant(id)->api_key_name;
  // Killed after the site and the key went, before the container did.
  apache->RemoveContainer("acme");
  (void)ApiKeyDel(key);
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

  record(id, "stop", "acme");
  settle();
  EXPECT_EQ(model.state("acme"), "stopped");
  EXPECT_EQ(GetTenant(id)->status, "stopped");
}

TEST_F(Recovery, ARowWhoseSettlingFailsStaysForTheNextTry) {
  std::string id = whole("acme");
  record(id, "remove", "acme", "", false, GetTenant(id)->api_key_name);
  FailNth(faulty_lxc, &LXC::Remove, 1, "lxd unreachable");
  settle();
  EXPECT_EQ(ListTenantTasks().size(), 1u);
  ASSERT_EQ(logged("tenant-task-recovery-failed").size(), 1u);
  EXPECT_EQ(logged("tenant-task-recovery-failed")[0]["error"], "lxd unreachable");
  EXPECT_TRUE(key_named(GetTenant(id)->api_key_name)) << "the key stays while the container does";
  SettleTenantTasks();
  expect_no_trace_of("acme");
  EXPECT_TRUE(ListTenantTasks().empty());
}

TEST_F(Recovery, EveryHostStepOfATaskHasItsTenantRecorded) {
  JournalPeek peek(&faulty_lxc);
  ScopedSwap<LXC*> swap(lxc, &peek);
  std::string id = create("acme");
  Tenant t = *GetTenant(id);
  UpdateTenantParams rename;
  rename.ID = id;
  rename.Requester = *GetUser(admin_id);
  rename.Name = "acmenew";
  rename.SystemName = t.system_name;
  rename.Diskspace = t.diskspace + 1;  // stops the container for the new disk
  rename.Memory = t.memory;
  rename.CPU = t.cpu;
  ASSERT_EQ(run(actions->UpdateTenant(rename)), TaskState::Completed);
  ASSERT_EQ(run(actions->StopTenant(id, *GetUser(admin_id), "")), TaskState::Completed);
  ASSERT_EQ(run(actions->StartTenant(id, *GetUser(admin_id), "")), TaskState::Completed);
  ASSERT_EQ(run(actions->RemoveTenant(id, *GetUser(admin_id), "")), TaskState::Completed);
  EXPECT_EQ(peek.seen, (std::vector<std::string>{
                           "Create: create acme ",
                           "Rename: update acme acmenew",
                           "Stop: update acme acmenew",
                           "Start: update acme acmenew",
                           "Stop: stop acmenew ",
                           "Start: start acmenew ",
                           "Remove: remove acmenew ",
                       }));
  EXPECT_TRUE(ListTenantTasks().empty());
}

TEST_F(Recovery, FinishedTasksLeaveNoRow) {
  std::string id = whole("acme");
  EXPECT_TRUE(ListTenantTasks().empty());
  FailNth(faulty_apache, &Apache::Apply, 1, "reload refused");
  CreatedTenant failed = actions->CreateTenant(request("other"));
  EXPECT_EQ(run(failed.task), TaskState::Failed);
  ASSERT_EQ(run(actions->StopTenant(id, *GetUser(admin_id), "")), TaskState::Completed);
  ASSERT_EQ(run(actions->StartTenant(id, *GetUser(admin_id), "")), TaskState::Completed);
  ASSERT_EQ(run(actions->RemoveTenant(id, *GetUser(admin_id), "")), TaskState::Completed);
  EXPECT_TRUE(ListTenantTasks().empty());
}

}  // namespace
}  // namespace vo::testing
