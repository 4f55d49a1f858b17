// The undo actions of a renaming update and of a creation, each made to fail
// in turn: the actions that do not depend on it still run, each failure is an
// ERROR record, the store names every tenant as LXD does, and the next scan
// loses no tenant.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tenants/scan.h"
#include "tenants/tenant_host.h"

namespace vo::testing {
namespace {

// Between the tenant operations and the fake host: gives the scan the facts
// it reads inside running containers (the model's address, no add-on usage),
// and can make the nth Rename stop half way or a Remove fail once it removed.
class ScannableLXC : public LXCWrapper {
 public:
  ScannableLXC(LXC* target, HostModel& m) : LXCWrapper(target), m_(m) {}
  std::vector<LxdInstance> Instances() override {
    std::vector<LxdInstance> all = LXCWrapper::Instances();
    for (LxdInstance& c : all)
      if (c.status == "Running") c.state.network["eth0"].addresses = {{"inet", "10.99.0.7", "global"}};
    return all;
  }
  std::string SystemName(const std::string&) override { return ""; }
  int64_t GetMetric(const std::string&, const std::string&) override { return 0; }
  int64_t GetVADurationMinutes(const std::string&) override { return 0; }
  void Rename(const std::string& old_name, const std::string& new_name, const std::string& domain) override {
    if (++renames == rename_stops_at) {
      std::lock_guard g(m_.mutex);
      m_.rename_fails = "sip";
    }
    LXCWrapper::Rename(old_name, new_name, domain);
  }
  void Remove(const std::string& name) override {
    LXCWrapper::Remove(name);
    if (remove_then_fail) throw NewError("container removal failed after removing it");
  }

  int renames = 0;
  int rename_stops_at = 0;
  bool remove_then_fail = false;

 private:
  HostModel& m_;
};

// One undo action made to fail: `plan` arranges it right before the task
// runs, `failure` is the error it then raises.
struct UndoFault {
  std::string name;
  std::function<void()> plan;
  std::string failure;
};

class Undo : public TenantTest {
 protected:
  void SetUp() override {
    TenantTest::SetUp();
    swap_ = std::make_unique<ScopedSwap<LXC*>>(lxc, &scannable);
  }
  void TearDown() override {
    swap_.reset();
    TenantTest::TearDown();
  }

  // A store write that fails with `message`: a trigger on the statement.
  UndoFault refused(const std::string& name, const std::string& when) {
    std::string message = name + " failed";
    return {name,
            [this, when, message] {
              sql("create trigger undo_fault " + when + " begin select raise(abort, '" + message + "'); end");
            },
            message};
  }
  // The nth call of one host operation from the plan on fails.
  template <class Interface, class Op>
  UndoFault host(const std::string& name, Faulty<Interface>& adapter, Op op, int nth) {
    std::string message = name + " failed";
    return {name, [&adapter, op, nth, message] { FailNth(adapter, op, nth, message); }, message};
  }

  // The stored tenants, by identifier.
  static std::map<std::string, std::string> stored_names() {
    std::map<std::string, std::string> names;
    for (const Tenant& c : ListTenants()) names[c.id] = c.name;
    return names;
  }
  // The store and LXD name the same tenants.
  void expect_names_agree() {
    std::set<std::string> in_store;
    for (const auto& [id, name] : stored_names()) in_store.insert(name);
    std::set<std::string> in_lxd;
    {
      std::lock_guard g(model.mutex);
      for (const auto& [name, running] : model.containers) in_lxd.insert(name);
    }
    EXPECT_EQ(in_store, in_lxd);
  }
  // The ERROR records whose error is `failure`.
  int errors_of(const std::string& failure) {
    int n = 0;
    for (const ordered_json& r : records.records())
      if (r.value("level", "") == "ERROR" && r.value("error", "") == failure) n++;
    return n;
  }
  // The tenant goes from the store and LXD, to leave room for the next case.
  void forget(const std::string& id) {
    std::string name = GetTenantName(id);
    DeleteTenantRows(id);
    std::lock_guard g(model.mutex);
    model.containers.erase(name);
  }
  void drop_faults() {
    sql("drop trigger if exists undo_fault");
    sql("drop trigger if exists body_fault");
  }

  ScannableLXC scannable{&faulty_lxc, model};

 private:
  std::unique_ptr<ScopedSwap<LXC*>> swap_;
};

// A running tenant of the first Reseller with two add-ons and contact details.
CreateTenantParams tenant_request(CreateTenantParams p, const std::string& owner) {
  p.owner = owner;
  p.company_name = "Acme";
  p.apps = {{"extensions", 10}, {"quastor", -1}};
  return p;
}

// The update that changes everything an undo action takes back: the name,
// the disk (which stops the container), memory, system name, contact
// details, and add-ons added, removed and changed.
UpdateTenantParams renaming_update(const Tenant& t, const User& requester) {
  UpdateTenantParams p;
  p.id = t.id;
  p.requester = requester;
  p.remote_address = "192.0.2.60";
  p.owner = t.reseller_id;
  p.name = t.name + "new";
  p.system_name = "Front desk";
  p.diskspace = 20;
  p.memory = 2;
  p.cpu = t.cpu;
  p.company_name = "Changed";
  p.apps = {{"extensions", 40}, {"rooms", 1}};
  return p;
}

// Every undo action of the update is registered when its body fails at its
// first event row, after every change; the actions run in this table's order.
TEST_F(Undo, EachFailingUndoStepOfARenameLeavesOneNameForStoreAndLXD) {
  const std::vector<std::pair<UndoFault, bool>> cases = {
      // {fault, whether the tenant keeps the new name}
      {host("reinstalling quastor", faulty_lxc, &LXC::InstallPackage, 2), false},
      {host("removing rooms", faulty_lxc, &LXC::RemovePackage, 2), false},
      {refused("the system name back", "before update of system_name on containers when new.system_name like 'SN-%'"),
       false},
      {refused("the limits back", "before update of memory on containers when new.memory = 1"), false},
      {host("stopping for the limits", faulty_lxc, &LXC::Stop, 2), false},
      {host("the container's limits back", faulty_lxc, &LXC::SetResourceLimit, 2), false},
      {host("listing for the rename back", faulty_lxc, &LXC::Instances, 1), true},
      {host("the rename back", faulty_lxc, &LXC::Rename, 2), true},
      {{"the rename back half way", [this] { scannable.rename_stops_at = scannable.renames + 2; },
        "Rename: failed to update /etc/hosts: exit status 1"},
       false},
      {host("the site off the new name", faulty_apache, &Apache::RemoveSite, 2), false},
      {host("the site back", faulty_apache, &Apache::GenerateVirtualHost, 2), false},
      {host("the web front reload", faulty_apache, &Apache::Apply, 2), false},
      {refused("the details back", "before insert on container_details when new.company_name = 'Acme'"), false},
  };
  std::string bystander = create("bystander", reseller_id);
  int n = 0;
  for (const auto& [fault, keeps_new_name] : cases) {
    SCOPED_TRACE(fault.name);
    std::string name = "u" + std::to_string(n++);
    CreatedTenant made = operations->CreateTenant(tenant_request(request(name), reseller_id));
    ASSERT_EQ(run(made.task), TaskState::Completed);
    std::shared_ptr<Task> task = operations->UpdateTenant(renaming_update(*GetTenant(made.id), *GetUser(admin_id)));
    sql("create trigger body_fault before insert on events begin select raise(abort, 'event rows refused'); end");
    fault.plan();
    ASSERT_EQ(run(task), TaskState::Failed);
    drop_faults();
    EXPECT_EQ(queue->Status(task->ID()).second, "event rows refused");
    EXPECT_EQ(errors_of(fault.failure), 1) << "one ERROR record of the failed step";

    std::string kept = keeps_new_name ? name + "new" : name;
    EXPECT_EQ(GetTenantName(made.id), kept);
    EXPECT_EQ(model.state(kept), "running") << "the tenant ran before the update";
    expect_names_agree();
    if (fault.name != "the details back") {
      EXPECT_EQ(GetTenant(made.id)->company_name, "Acme") << "the steps after the failed one still ran";
    }

    std::map<std::string, std::string> before_scan = stored_names();
    EXPECT_EQ(before_scan.size(), 2u);
    scan_containers();
    EXPECT_EQ(stored_names(), before_scan) << "the scan lost or found a tenant";
    expect_names_agree();
    forget(made.id);
  }
  for (const char* event : {"container-lost", "container-found"}) {
    std::vector<std::string> seen = admin.events();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), event), 0) << event;
  }
}

// Every undo action of the creation is registered when its body fails at the
// key push, its last step; the actions run in this table's order.
TEST_F(Undo, EachFailingUndoStepOfACreationLeavesOneNameForStoreAndLXD) {
  std::string bystander = create("bystander", reseller_id);
  struct Case {
    UndoFault fault;
    bool stays;          // the stored tenant stays, with its container
    bool left_for_scan;  // the stored tenant stays without its container, for the scan to remove
  };
  // A creation whose undo did not finish keeps its journal row, and the next
  // scan settles it: the creation is undone whole, container and row.
  const std::vector<Case> cases = {
      {host("the site removal", faulty_apache, &Apache::RemoveSite, 1), false, false},
      {host("the web front reload", faulty_apache, &Apache::Apply, 2), false, false},
      {host("the SIP rows removal", faulty_kamailio, &Kamailio::RemoveDomain, 1), false, false},
      {host("the container removal", faulty_lxc, &LXC::Remove, 1), true, false},
      {{"the container removal that removed it", [this] { scannable.remove_then_fail = true; },
        "container removal failed after removing it"},
       false,
       false},
      {refused("deleting the stored tenant", "before delete on containers"), false, true},
      {host("the firewall rebuild", faulty_firewall, &Firewall::Apply, 2), false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault.name);
    std::string name = "c" + std::to_string(n++);
    CreatedTenant made = operations->CreateTenant(tenant_request(request(name), reseller_id));
    FailNth(faulty_lxc, &LXC::PushAPIKeyToTenant, 1, "key push failed");
    c.fault.plan();
    ASSERT_EQ(run(made.task), TaskState::Failed);
    drop_faults();
    scannable.remove_then_fail = false;
    EXPECT_EQ(queue->Status(made.task->ID()).second, "key push failed");
    EXPECT_EQ(errors_of(c.fault.failure), 1) << "one ERROR record of the failed step";

    EXPECT_EQ(GetTenantName(made.id), c.stays || c.left_for_scan ? name : "");
    EXPECT_EQ(model.state(name), c.stays ? "running" : "absent");
    if (!c.left_for_scan) expect_names_agree();

    std::map<std::string, std::string> want = stored_names();
    if (c.stays || c.left_for_scan) want.erase(made.id);
    scan_containers();
    EXPECT_EQ(stored_names(), want) << "the scan settles the unfinished undo and loses or finds no tenant";
    EXPECT_EQ(model.state(name), "absent");
    EXPECT_EQ(GetTenantName(bystander), "bystander");
    expect_names_agree();
  }
  std::vector<std::string> seen = admin.events();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "container-found"), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "container-lost"), 0) << "settled as a creation, not lost";
}

}  // namespace
}  // namespace vo::testing
