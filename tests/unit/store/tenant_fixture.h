// A created and patched store with fake host facts (processors, memory) and a
// fake container adapter (storage pool size), for the settings, resource and
// tenant operations.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/lxc.h"
#include "host/system.h"
#include "store/init.h"
#include "store/settings.h"
#include "store_fixture.h"

namespace vo::testing {

// Host facts as set by the test; captures are not faked.
class FakeSystem : public System {
 public:
  // Defaults are 4 processors and 16 GiB expressed in KiB; tests overwrite these fields before the
  // code under test reads them.
  int64_t processors = 4;
  int64_t memory_kib = 16LL * 1024 * 1024;
  // Counts calls to Processors and Memory together, so a test can see how often host facts were
  // read.
  int calls = 0;  // Processors and Memory

  std::string FQDN() override { return "host.example.test"; }
  std::string Hostname() override { return "host"; }
  // Returns memory_kib unchanged; zero stands for memory that could not be read.
  int64_t Memory() override {
    ++calls;
    return memory_kib;
  }
  // No interfaces and no error.
  std::pair<std::vector<NetworkInterface>, Error> NetworkInterfaces() override { return {{}, std::nullopt}; }
  int64_t Processors() override {
    ++calls;
    return processors;
  }
  // Capture calls fail with an error instead of reaching the host.
  std::string StartDump() override { throw NewError("not faked"); }
  CaptureDownload StopDumpAndGetURL(const std::string&) override { return {"", "", NewError("not faked")}; }
};

// A container adapter that knows only its storage pool size.
class FakeLXC : public LXC {
 public:
  // A 100 GiB storage pool in bytes by default.
  int64_t pool_bytes = 100LL * 1024 * 1024 * 1024;
  int calls = 0;

  // Counts calls, like FakeSystem, and returns the pool size in bytes.
  int64_t PhysicalDiskspace() override {
    ++calls;
    return pool_bytes;
  }

  // Being [[noreturn]] lets every override below that returns a value compile without a return
  // statement; each one fails with "not faked" if called.
  [[noreturn]] static void unused() { throw NewError("not faked"); }
  void Configure(const std::string&) override { unused(); }
  container Container(const std::string&) override { unused(); }
  std::vector<container> Containers() override { unused(); }
  void Create(const std::string&, const std::string&, double, double, double) override { unused(); }
  ExecResult ExecCommand(const std::string&, const std::vector<std::string>&) override { unused(); }
  int64_t Extensions(const std::string&) override { unused(); }
  int64_t GetMetric(const std::string&, const std::string&) override { unused(); }
  int64_t GetVADurationMinutes(const std::string&) override { unused(); }
  std::string IP4Address(const std::string&) override { unused(); }
  std::map<std::string, lxc_image> Images() override { unused(); }
  void InstallPackage(const std::string&, const std::string&) override { unused(); }
  bool IsCentOS(const std::string&) override { unused(); }
  bool IsDebian(const std::string&) override { unused(); }
  bool IsRunning(const std::string&) override { unused(); }
  Error PushAPIKeyToTenant(const std::string&, const std::string&, const std::string&) override { unused(); }
  void Remove(const std::string&) override { unused(); }
  void RemovePackage(const std::string&, const std::string&) override { unused(); }
  void Rename(const std::string&, const std::string&) override { unused(); }
  std::string SerialNumber(const std::string&) override { unused(); }
  void SetResourceLimit(const std::string&, double, double, double) override { unused(); }
  void SetSystemName(const std::string&, const std::string&) override { unused(); }
  void Start(const std::string&) override { unused(); }
  void Stop(const std::string&) override { unused(); }
  std::string SystemName(const std::string&) override { unused(); }
  bool TenantHasLocalAuth(const std::string&) override { unused(); }
  void UpdateProvisionHost(const std::string&, const std::string&) override { unused(); }
  Error Upgrade(const std::string&) override { unused(); }
  bool ValidImage(const std::string&) override { unused(); }
  std::string VersionNumber(const std::string&) override { unused(); }
};

// Gives each test a created store whose host facts and container adapter are the two member fakes.
class TenantStoreTest : public FakeHostStoreTest {
 protected:
  void SetUp() override {
    FakeHostStoreTest::SetUp();
    // The global pointers are saved and then pointed at the members before Init runs, so anything
    // Init reaches through host_system or lxc meets the fakes.
    saved_system_ = host_system;
    saved_lxc_ = lxc;
    host_system = &system;
    lxc = &pool;
    Init(db->fname);
  }
  void TearDown() override {
    // Restores the pointers before the base teardown; otherwise they would point into this
    // destroyed fixture.
    host_system = saved_system_;
    lxc = saved_lxc_;
    FakeHostStoreTest::TearDown();
  }

  // Runs one statement in a transaction of its own.
  void sql(const std::string& statement, const SqlArgs& args = {}) {
    db->begin([&](Tx& tx) { exec(tx, statement, args); });
  }
  // One text column of one query, rows joined by ";".
  std::string texts(const std::string& statement, const SqlArgs& args = {}) {
    std::string out;
    // Gives "" when there are no rows; a ";" separator goes in only before the second and later
    // values.
    db->begin([&](Tx& tx) { query(tx, statement, args, [&](std::string v) { out += (out.empty() ? "" : ";") + v; }); });
    return out;
  }
  // A stored tenant, written without validation.
  void add_tenant(const std::string& id, const std::string& name, double cpu, double memory, double disk) {
    // The row bypasses tenant validation, so tests can store sizes or names that InsertTenant
    // would refuse.
    sql("insert into containers(uuid, name, cpu, memory, diskspace) values (?,?,?,?,?)", {id, name, cpu, memory, disk});
  }
  // A user in the store's cache (role 1 System Owner, 2 Reseller).
  void add_user(const std::string& id, Role role) {
    // The user goes only into the store's in-memory users_by_id map, with username "user-"
    // followed by the id.
    auto user = std::make_shared<User>();
    user->id = id;
    user->role = role;
    user->username = "user-" + id;
    db->users_by_id[id] = user;
  }

  // Tests set host facts through system and the pool size through pool.
  FakeSystem system;
  FakeLXC pool;

 private:
  System* saved_system_ = nullptr;
  LXC* saved_lxc_ = nullptr;
};

}  // namespace vo::testing
