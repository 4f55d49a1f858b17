// A created and patched store with fake host facts (processors, memory) and a
// fake container adapter (storage pool size), for the settings, resource and
// tenant operations.
#pragma once

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "host/lxc.h"
#include "host/system.h"
#include "kit/store_fixture.h"
#include "kit/swap.h"
#include "kit/unfaked.h"
#include "store/init.h"
#include "store/resources.h"
#include "store/settings.h"
#include "store/tenants.h"

namespace vo::testing {

// The numbers no limit, plan or over-provisioning value may hold.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// A stored tenant's name, the facts its container reports, its limits, owner
// and plan, as one object to compare whole.
inline nlohmann::json tenant_facts(const Tenant& c) {
  return {{"name", c.name},
          {"system_name", c.system_name},
          {"serial", c.serial_number},
          {"status", c.status},
          {"version", c.version_number},
          {"extensions", c.extensions},
          {"address", c.ip4_address},
          {"cpu", c.cpu},
          {"memory", c.memory},
          {"diskspace", c.diskspace},
          {"owner", c.reseller_id},
          {"plan", c.resource_plan_id}};
}

// Host facts as set by the test; captures are not faked.
class FakeSystem : public UnfakedSystem {
 public:
  int64_t processors = 4;
  int64_t memory_kib = 16LL * 1024 * 1024;
  int calls = 0;  // Processors and Memory

  std::string FQDN() override { return "host.example.test"; }
  std::string Hostname() override { return "host"; }
  int64_t Memory() override {
    ++calls;
    return memory_kib;
  }
  std::vector<NetworkInterface> interfaces;  // none unless the test gives some
  std::vector<NetworkInterface> NetworkInterfaces() override { return interfaces; }
  int64_t Processors() override {
    ++calls;
    return processors;
  }
};

// A container adapter that knows only its storage pool size.
class FakeLXC : public UnfakedLXC {
 public:
  int64_t pool_bytes = 100LL * 1024 * 1024 * 1024;
  int calls = 0;

  int64_t PhysicalDiskspace() override {
    ++calls;
    return pool_bytes;
  }
};

// The host's capacity read through the adapters in place (the fakes below), as
// the tenant operations read it before a store call.
inline HostCapacity host_now() {
  return HostCapacity{host_system->Processors(), host_system->Memory(), lxc->PhysicalDiskspace()};
}
// The processors and memory alone, as the settings actions read them.
inline HostCapacity host_processors_and_memory() {
  return HostCapacity{host_system->Processors(), host_system->Memory(), 0};
}

class TenantStoreTest : public FakeHostStoreTest {
 protected:
  void SetUp() override {
    FakeHostStoreTest::SetUp();
    Init(db->fname);
  }

  void sql(const std::string& statement, const SqlArgs& args = {}) {
    db->begin([&](Tx& tx) { exec(tx, statement, args); });
  }
  // One text column of one query, rows joined by ";".
  std::string texts(const std::string& statement, const SqlArgs& args = {}) {
    std::string out;
    db->begin([&](Tx& tx) { query(tx, statement, args, [&](std::string v) { out += (out.empty() ? "" : ";") + v; }); });
    return out;
  }
  // A stored tenant, written without validation.
  void add_tenant(const std::string& id, const std::string& name, double cpu, double memory, double disk) {
    sql("insert into containers(uuid, name, cpu, memory, diskspace) values (?,?,?,?,?)", {id, name, cpu, memory, disk});
  }
  // A user in the store's cache (role 1 System Owner, 2 Reseller).
  void add_user(const std::string& id, Role role) {
    auto user = std::make_shared<User>();
    user->id = id;
    user->role = role;
    user->username = "user-" + id;
    db->users_by_id[id] = user;
  }

  Installed<FakeSystem, System> system{host_system};
  Installed<FakeLXC, LXC> pool{lxc};
};

}  // namespace vo::testing
