/*
 * Checks the tenant store. InsertTenant runs its rules in order: plan, name, minimum sizes,
 * over-provisioning capacity, then owner. A name already taken fails last, on the database's
 * unique index. Other cases cover plan sizes overwriting the caller's record, capacity shared with
 * other tenants, changes measured without the tenant's own reservation, names that differ only in
 * letter case, and read-back of details and add-on apps. Search, removal across every tenant
 * table, the column setters, add-on rows and the add-on table's key rule are covered as well. The
 * fixture's host has 4 processors, 16 GB and a 100 GB pool, and holds one user of role 1 and one
 * of role 2.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kit/tenant_fixture.h"
#include "store/app_table.h"
#include "store/resource_plans.h"
#include "store/resources.h"
#include "store/tenants.h"

namespace vo {
namespace {

using nlohmann::json;
using testing::kNaN;
using testing::TenantStoreTest;

// Each message is compared exactly with what the store raises.
const char* kPlanInvalid = "Resource plan invalid";
const char* kNameEmpty = "Tenant hostname cannot be empty. <br/>Hostname can contain only letters and digits";
const char* kNameInvalid =
    "Tenant hostname is invalid. <br/>Hostname can contain only letters and digits and must start with a letter";
const char* kDiskMin = "Amount of disk space must be at least 4GB";
const char* kCpuMin = "Amount of CPU cores must be at least 0.1 of a core";
const char* kMemoryMin = "Amount of memory must be at least 0.5GB";
const char* kCpuFactor = "CPU over-provision must be a positive number greater than zero";
const char* kMemoryFactor = "Memory over-provision must be a positive number greater than zero";
const char* kCpuFull = "Cannot allocate tenant. Not enough free CPU available";
const char* kMemoryFull = "Cannot allocate tenant. Not enough free memory available";
const char* kDiskFull = "Cannot allocate tenant. Not enough free disk space available";
const char* kOwner = "Tenant reseller is invalid";
// The database's own unique-index message, passed through as is.
const char* kNameTaken = "UNIQUE constraint failed: containers.name";

class Tenants : public TenantStoreTest {
 protected:
  void SetUp() override {
    TenantStoreTest::SetUp();
    // Set explicitly so the capacity figures in the cases don't depend on the fake's defaults.
    system.processors = 4;
    system.memory_kib = 16LL * 1024 * 1024;
    pool.pool_bytes = 100LL * 1024 * 1024 * 1024;
    // Role 1 is refused as a tenant owner and role 2 is accepted.
    add_user("owner", 1);
    add_user("reseller", 2);
  }

  // A tenant that passes every rule on an empty host: the minimum 4 GB disk, 1 GB memory and 1
  // core.
  static Tenant record(const std::string& name = "tenant1") {
    Tenant c;
    c.name = name;
    c.system_name = "PBX " + name;
    c.diskspace = 4;
    c.memory = 1;
    c.cpu = 1;
    return c;
  }

  // The message InsertTenant raised, "" when it succeeded.
  std::string create(Tenant c, std::string* id = nullptr) {
    std::string message;
    Try([&] {
      std::string made = InsertTenant(c, testing::host_now());
      if (id) *id = made;
    }).Catch([&](const WrappedError& e) { message = e.message(); });
    return message;
  }

  // Sorted names make the comparison independent of the order in which rows come back.
  static std::vector<std::string> names(std::vector<Tenant> list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.name);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Gives "" when no plan has that name.
  std::string plan_id(const std::string& name) {
    for (const auto& p : ListResourcePlans())
      if (p.name == name) return p.id;
    return "";
  }
};

// Each case runs on an otherwise empty store and deletes what it created, so capacity is never
// shared between cases. A plan id replaces the given sizes, which is why zeros pass with plan S.
// Names must start with a letter, must not end with "-", take no ".", and may have at most 64
// characters. NaN CPU fails the minimum rule. Capacity is inclusive: 4 cores at 100% admits 4 but
// not 4.01.
TEST_F(Tenants, ValidationRulesRunInOrder) {
  std::string s = plan_id("S");
  // 64 and 65 characters sit on either side of the name limit.
  std::string a64(64, 'a'), a65(65, 'a');
  struct Case {
    const char* what;
    std::string plan, name;
    double disk, cpu, memory;
    std::string owner;
    const char* error;  // nullptr: created
  };
  // Host: 4 processors, 16 GB, a 100 GB pool; both percentages 100.
  std::vector<Case> cases = {
      {"valid", "", "tenant1", 4, 1, 1, "", nullptr},
      {"unknown plan with valid sizes", "nope", "tenant1", 4, 1, 1, "", kPlanInvalid},
      {"unknown plan before the name", "nope", "", 4, 1, 1, "", kPlanInvalid},
      {"plan replaces sizes below the minimums", s, "tenant1", 0, 0, 0, "", nullptr},
      {"empty name before the sizes", "", "", 1, 1, 1, "", kNameEmpty},
      {"name starting with a digit", "", "1tenant", 4, 1, 1, "", kNameInvalid},
      {"name ending with a hyphen", "", "tenant-", 4, 1, 1, "", kNameInvalid},
      {"name with a dot", "", "ten.ant", 4, 1, 1, "", kNameInvalid},
      {"name of 65 letters", "", a65, 4, 1, 1, "", kNameInvalid},
      {"name of 64 letters", "", a64, 4, 1, 1, "", nullptr},
      {"every size at its minimum", "", "tenant1", 4, 0.1, 0.5, "", nullptr},
      {"every size just above its minimum", "", "tenant1", 4.01, 0.11, 0.51, "", nullptr},
      {"disk just below, before CPU", "", "tenant1", 3.99, 0.09, 1, "", kDiskMin},
      {"CPU just below, before memory", "", "tenant1", 4, 0.09, 0.49, "", kCpuMin},
      {"memory just below", "", "tenant1", 4, 1, 0.49, "", kMemoryMin},
      {"CPU that is no number", "", "tenant1", 4, kNaN, 1, "", kCpuMin},
      {"CPU exactly at capacity", "", "tenant1", 4, 4, 1, "", nullptr},
      {"CPU just over, before memory and disk", "", "tenant1", 101, 4.01, 17, "", kCpuFull},
      {"memory exactly at capacity", "", "tenant1", 4, 1, 16, "", nullptr},
      {"memory just over, before disk", "", "tenant1", 101, 1, 16.01, "", kMemoryFull},
      {"disk exactly at capacity", "", "tenant1", 100, 1, 1, "", nullptr},
      {"disk just over capacity", "", "tenant1", 100.01, 1, 1, "", kDiskFull},
      {"capacity before owner", "", "tenant1", 4, 5, 1, "nobody", kCpuFull},
      {"unknown owner", "", "tenant1", 4, 1, 1, "nobody", kOwner},
      {"System Owner as owner", "", "tenant1", 4, 1, 1, "owner", kOwner},
      {"reseller as owner", "", "tenant1", 4, 1, 1, "reseller", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tenant r = record(c.name);
    r.resource_plan_id = c.plan;
    r.diskspace = c.disk;
    r.cpu = c.cpu;
    r.memory = c.memory;
    r.reseller_id = c.owner;
    std::string id;
    std::string error = create(r, &id);
    if (c.error) {
      EXPECT_EQ(error, c.error);
      // A refused tenant leaves no row in either table.
      EXPECT_EQ(count("select count(*) from containers"), 0);
      EXPECT_EQ(count("select count(*) from container_details"), 0);
    } else {
      ASSERT_EQ(error, "");
      ASSERT_TRUE(GetTenant(id));
      // Removing the tenant keeps the next case's capacity at the whole host.
      DeleteTenantRows(id);
    }
  }
}

// The plan's sizes (S: 4, 0.75, 0.8) are written into the caller's record as well as stored; the
// 99s are discarded.
TEST_F(Tenants, PlanSizesReplaceTheRecordsInPlace) {
  Tenant r = record();
  r.resource_plan_id = plan_id("S");
  r.diskspace = r.memory = r.cpu = 99;
  std::string id = InsertTenant(r, testing::host_now());
  EXPECT_EQ(r.diskspace, 4);
  EXPECT_EQ(r.memory, 0.75);
  EXPECT_EQ(r.cpu, 0.8);
  auto stored = GetTenant(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->resource_plan_id, r.resource_plan_id);
  EXPECT_EQ(stored->diskspace, 4);
  EXPECT_EQ(stored->memory, 0.75);
  EXPECT_EQ(stored->cpu, 0.8);
}

// A percentage of zero, a negative value, text that is not a number or an empty value refuses
// creation, and also refuses ValidateTenant for the existing t1. The message names the offending
// key. Both keys are reset to 100 first, so only one bad value is in play at a time.
TEST_F(Tenants, OverprovisioningSettingsThatAreNotPositiveRefuseEveryCreationAndChange) {
  add_tenant("t1", "existing", 1, 1, 4);
  for (const char* value : {"0", "-5", "abc", "", "0.0"}) {
    for (const char* key : {"cpu_overprovision", "memory_overprovision"}) {
      SCOPED_TRACE(Format("%s = %q", key, value));
      SetSetting("cpu_overprovision", 100.0);
      SetSetting("memory_overprovision", 100.0);
      SetSetting(key, value);
      const char* want = std::string(key) == "cpu_overprovision" ? kCpuFactor : kMemoryFactor;
      EXPECT_EQ(create(record()), want);
      Tenant change = record("existing");
      change.id = "t1";
      std::string error;
      Try([&] { ValidateTenant(change, testing::host_now()); }).Catch([&](const WrappedError& e) {
        error = e.message();
      });
      EXPECT_EQ(error, want);
    }
  }
  // None of the refused creations stored a tenant.
  EXPECT_EQ(count("select count(*) from containers"), 1);

  // A missing row reads as no number.
  SetSetting("cpu_overprovision", 100.0);
  sql("delete from settings where name = 'memory_overprovision'");
  EXPECT_EQ(create(record()), kMemoryFactor);
}

// 200% of 4 processors gives 8 cores. The existing tenant holds 5, leaving 3. Memory stays at 100%
// of 16 GB minus 10, leaving 6. Disk is 100 GB minus 60, leaving 40. The first case fills all
// three exactly.
TEST_F(Tenants, CapacityCountsOtherTenantsUnderOverprovisioning) {
  SetSetting("cpu_overprovision", 200.0);  // 8 cores on 4 processors
  add_tenant("t1", "existing", 5, 10, 60);

  struct Case {
    double cpu, memory, disk;
    const char* error;
  };
  std::vector<Case> cases = {
      {3, 6, 40, nullptr},  // every sum exactly at its capacity
      {3.01, 1, 4, kCpuFull},
      {1, 6.01, 4, kMemoryFull},
      {1, 1, 40.01, kDiskFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Format("%v %v %v", c.cpu, c.memory, c.disk));
    Tenant r = record("newone");
    r.cpu = c.cpu;
    r.memory = c.memory;
    r.diskspace = c.disk;
    std::string id;
    std::string error = create(r, &id);
    EXPECT_EQ(error, c.error ? c.error : "");
    if (!c.error) DeleteTenantRows(id);
  }
}

TEST_F(Tenants, MemoryCapacityUsesTheUnroundedHostMemory) {
  // Tenant capacity uses the unrounded 3.005 GB: 3.01 is over it and 3.005 fits exactly.
  system.memory_kib = 3LL * 1024 * 1024 + 5243;  // 3.005 GB, 3.01 when rounded
  Tenant r = record();
  r.memory = 3.01;
  EXPECT_EQ(create(r), kMemoryFull);
  r.memory = 3.005;
  EXPECT_EQ(create(r), "");

  // The percentages' writers compare with the rounded figure: 3.01 GB
  // allocated still fits at 100%.
  sql("update containers set memory = 3.01");
  UpdateOverprovision(100, 100, testing::host_processors_and_memory());
  EXPECT_EQ(GetSetting("memory_overprovision"), "100.0");
}

// The existing tenant already holds the whole host, yet a change to the same sizes passes, because
// its own row is left out of the sums. ValidateTenant stores nothing, so the row keeps holding
// everything, and a new tenant is still refused. At 4.5 cores the change itself is over capacity.
TEST_F(Tenants, ChangeIsMeasuredWithoutTheTenantsOwnReservation) {
  add_tenant("t1", "existing", 4, 16, 100);  // the whole host
  Tenant change = record("existing");
  change.id = "t1";
  change.cpu = 4;
  change.memory = 16;
  change.diskspace = 100;
  ValidateTenant(change, testing::host_now());
  EXPECT_EQ(create(record("other")), kCpuFull);

  change.cpu = 4.5;
  std::string error;
  Try([&] { ValidateTenant(change, testing::host_now()); }).Catch([&](const WrappedError& e) { error = e.message(); });
  EXPECT_EQ(error, kCpuFull);
}

// An exact duplicate passes every rule and then fails on the unique index. An owner error is
// reported before the index is reached. A name that differs only in case gets its own message.
// Even with disk 1, below the minimum, the case message comes first. In the end only alpha and
// bravo are stored, each with a details row.
TEST_F(Tenants, TakenNameFailsOnTheUniqueIndexAfterEveryRule) {
  EXPECT_EQ(create(record("alpha")), "");
  EXPECT_EQ(create(record("alpha")), kNameTaken);
  Tenant r = record("alpha");
  r.reseller_id = "owner";
  EXPECT_EQ(create(r), kOwner);
  // Names are one name whatever their ASCII letter case (the SIP database and
  // Apache compare them so): refused at the same point, nothing stored.
  EXPECT_EQ(create(record("Alpha")), "Tenant name Alpha differs only in letter case from the tenant alpha");
  Tenant small = record("ALPHA");
  small.diskspace = 1;
  EXPECT_EQ(create(small), "Tenant name ALPHA differs only in letter case from the tenant alpha")
      << "before the other rules";
  EXPECT_EQ(create(record("bravo")), "");
  EXPECT_EQ(count("select count(*) from containers"), 2);
  EXPECT_EQ(count("select count(*) from container_details"), 2);
}

// The record's serial_number is not stored; a new tenant starts with status "uninitialized", 0
// extensions and no address. TenantWithName and TenantID match the exact letter case only.
TEST_F(Tenants, CreatedTenantReadsBackWithItsDetails) {
  Tenant r = record("alpha");
  r.reseller_id = "reseller";
  r.company_name = "ACME";
  r.contact_name = "Ann";
  r.phone_number = "+1 555";
  r.contact_address = "1 Road";
  r.email_address = "ann@example.test";
  r.notes = "line\nnext";
  r.serial_number = "ignored";
  std::string id = InsertTenant(r, testing::host_now());
  EXPECT_EQ(id.size(), 36u);

  auto c = GetTenant(id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, id);
  EXPECT_EQ(testing::tenant_facts(*c), (json{{"name", "alpha"},
                                             {"system_name", "PBX alpha"},
                                             {"serial", ""},
                                             {"status", "uninitialized"},
                                             {"version", ""},
                                             {"extensions", 0},
                                             {"address", ""},
                                             {"cpu", 1},
                                             {"memory", 1},
                                             {"diskspace", 4},
                                             {"owner", "reseller"},
                                             {"plan", ""}}));
  EXPECT_EQ(c->company_name, "ACME");
  EXPECT_EQ(c->contact_name, "Ann");
  EXPECT_EQ(c->phone_number, "+1 555");
  EXPECT_EQ(c->contact_address, "1 Road");
  EXPECT_EQ(c->email_address, "ann@example.test");
  EXPECT_EQ(c->notes, "line\nnext");
  EXPECT_TRUE(c->apps.empty());

  EXPECT_TRUE(FetchTenant(id));
  ASSERT_TRUE(TenantWithName("alpha"));
  EXPECT_EQ(TenantWithName("alpha")->id, id);
  EXPECT_FALSE(TenantWithName("ALPHA"));
  EXPECT_EQ(TenantID("alpha"), id);
  EXPECT_EQ(TenantID("ALPHA"), "");
  EXPECT_EQ(GetTenantName(id), "alpha");
  EXPECT_EQ(GetTenantName("missing"), "");
  EXPECT_FALSE(GetTenant("missing"));
}

TEST_F(Tenants, ScannedTenantHasNoOwnerPlanOrDetails) {
  // Parameters run name, system name, serial, status, cpu, memory, disk, version, extensions,
  // address, as the expected facts below show. No owner or plan is given.
  std::string id = InsertScannedTenant("found", "PBX", "SER1", "stopped", 2, 1.5, 8, "18.0", 12, "10.199.0.7");
  auto c = GetTenant(id);
  ASSERT_TRUE(c);
  EXPECT_EQ(testing::tenant_facts(*c), (json{{"name", "found"},
                                             {"system_name", "PBX"},
                                             {"serial", "SER1"},
                                             {"status", "stopped"},
                                             {"version", "18.0"},
                                             {"extensions", 12},
                                             {"address", "10.199.0.7"},
                                             {"cpu", 2},
                                             {"memory", 1.5},
                                             {"diskspace", 8},
                                             {"owner", ""},
                                             {"plan", ""}}));
  EXPECT_EQ(c->company_name + c->contact_name + c->phone_number + c->contact_address + c->email_address + c->notes, "");
  // The details row exists with null columns, which read back as empty strings.
  EXPECT_EQ(count("select count(*) from container_details where uuid = '" + id + "' and company_name is null"), 1);
}

// The twin of a name is another tenant's name that differs from it only in
// ASCII letter case; the exact name and the tenant's own are none. The scan's
// insertion of such a name stores nothing.
TEST_F(Tenants, ANameInOtherLetterCaseIsATwinAndTheScanDoesNotStoreIt) {
  // Only ASCII letters are folded, so "ACMÉ" has no twin. The exact name is not a twin of itself,
  // and the second argument excludes that tenant's own name.
  add_tenant("t1", "acme", 1, 1, 4);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ACME", "acme"}, {"aCmE", "acme"}, {"acme", ""}, {"acme2", ""}, {"ACMÉ", ""}};
  for (const auto& [name, twin] : cases) {
    EXPECT_EQ(TenantNameTwin(name, ""), twin) << name;
    EXPECT_EQ(TenantNameTwin(name, "t1"), "") << name << ": the tenant's own name";
  }
  // The scan's insertion of a twin returns an empty id and writes neither a container nor a
  // details row.
  EXPECT_EQ(InsertScannedTenant("ACME", "PBX", "SER1", "running", 1, 1, 4, "18.0", 0, "10.199.0.7"), "");
  EXPECT_EQ(count("select count(*) from containers"), 1);
  EXPECT_EQ(count("select count(*) from container_details"), 0);
}

// The extensions usage comes from the tenant's own count (42), not from the row's 3. Any non-zero
// status reads as enabled, so status 2 counts too. A max of -1 is kept. The row named
// "retired-addon" does not appear in the result. ListTenants filters each tenant the same way.
TEST_F(Tenants, ReadsKeepOnlyTableKeysAndTakeExtensionsFromTheTenant) {
  add_tenant("t1", "one", 1, 1, 4);
  add_tenant("t2", "two", 1, 1, 4);
  SetTenantExtensions("t1", 42);
  sql("insert into container_apps(container, name, usage, max, status) values "
      "('t1', 'extensions', 3, 10, 1), ('t1', 'performance', 5, -1, 0), ('t1', 'retired-addon', 1, 1, 1), "
      "('t1', 'zrq-rooms', 2, 7, 2), ('t2', 'quastor', 9, 4, 1)");

  auto one = GetTenant("t1");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->apps,
            (std::map<std::string, TenantApp>{
                {"extensions", {42, 10, true}}, {"performance", {5, -1, false}}, {"zrq-rooms", {2, 7, true}}}));
  auto two = TenantWithName("two");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->apps, (std::map<std::string, TenantApp>{{"quastor", {9, 4, true}}}));

  std::vector<Tenant> all = ListTenants();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& c : all) EXPECT_EQ(c.apps.size(), c.id == "t1" ? 3u : 1u);
}

// A LIKE search over name, system_name, serial, status and version, where ASCII letters match in
// either case. "_" matches any one character and "%" matches any run of characters. An empty text
// lists everyone. The address and the details are not searched, so "10.0.0" finds nothing.
TEST_F(Tenants, FindSearchesFiveColumnsWithLike) {
  add_tenant("t1", "alpha", 1, 1, 4);
  add_tenant("t2", "b2", 1, 1, 4);
  add_tenant("t3", "c3", 1, 1, 4);
  add_tenant("t4", "d4", 1, 1, 4);
  add_tenant("t5", "e5", 1, 1, 4);
  add_tenant("t6", "f6", 1, 1, 4);
  SetTenantSystemName("t2", "Bravo PBX");
  SetTenantSerial("t3", "SER-123");
  SetTenantStatus("t4", "stopped");
  SetTenantVersion("t5", "18.0.2");
  SetTenantAddress("t6", "10.0.0.18");                       // not searched
  SetTenantDetails("t6", "alpha corp", "", "", "", "", "");  // not searched

  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"lph", {"alpha"}},
      {"bravo", {"b2"}},  // ASCII letters in either case
      {"r-12", {"c3"}},
      {"STOP", {"d4"}},
      {"18.0", {"e5"}},
      {"alph_", {"alpha"}},  // "_" is any one character
      {"18_0", {"e5"}},
      {"", {"alpha", "b2", "c3", "d4", "e5", "f6"}},
      {"%", {"alpha", "b2", "c3", "d4", "e5", "f6"}},
      {"zzz", {}},
      {"10.0.0", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(FindTenants(c.text)), c.want) << Quote(c.text);
}

// Both tenants get a row in every tenant table. Each whitelist entry is also mapped to a global
// service, which shows that mappings go with their entry while global services stay.
TEST_F(Tenants, RemovalTakesEveryRowOfTheTenantAndNothingElse) {
  for (const char* t : {"a", "b"}) {
    std::string id = std::string("t") + t;
    add_tenant(id, std::string("tenant") + t, 1, 1, 4);
    SetTenantDetails(id, "co", "", "", "", "", "");
    sql("insert into whitelist_services(uuid, name, internal_port, container) values (?, 'own', 8080, ?)",
        {"svc-" + id, id});
    sql("insert into container_whitelists(uuid, container, description, address) values (?, ?, 'office', '10.0.0.1')",
        {"wl-" + id, id});
    sql("insert into whitelist_service_mappings(whitelist, service) values (?, ?), (?, 'global')",
        {"wl-" + id, "svc-" + id, "wl-" + id});
    sql("insert into network_mappings(container, external_port, internal_port) values (?, ?, 5060)",
        {id, std::string(t) == "a" ? 10000 : 10001});
    sql("insert into container_apps(container, name, usage, max, status) values (?, 'performance', 0, -1, 1)", {id});
    sql("insert into did_routing(uuid, pattern) values (?, ?)", {id, std::string("555") + t});
  }
  // The store's global services, counted so the deletion can be shown to leave them alone.
  int64_t globals = count("select count(*) from whitelist_services where container = ''");
  ASSERT_EQ(globals, 4);

  DeleteTenantRows("");         // nothing: global services are stored with an empty container
  DeleteTenantRows("missing");  // nothing, and no error
  // 6 = the 4 global services plus the 2 that belong to tenants.
  EXPECT_EQ(count("select count(*) from whitelist_services"), 6);

  DeleteTenantRows("ta");
  struct Table {
    const char* sql;
    int64_t left;
  };
  // Only tb's rows remain: one per table, plus tb's two mappings.
  std::vector<Table> tables = {
      {"select count(*) from containers", 1},
      {"select count(*) from container_details", 1},
      {"select count(*) from whitelist_services where container != ''", 1},
      {"select count(*) from whitelist_services where container = ''", globals},
      {"select count(*) from container_whitelists", 1},
      {"select count(*) from whitelist_service_mappings", 2},
      {"select count(*) from network_mappings", 1},
      {"select count(*) from container_apps", 1},
      {"select count(*) from did_routing", 1},
  };
  for (const auto& t : tables) EXPECT_EQ(count(t.sql), t.left) << t.sql;
  EXPECT_EQ(texts("select container from container_whitelists"), "tb");
  EXPECT_EQ(texts("select whitelist from whitelist_service_mappings"), "wl-tb;wl-tb");
  EXPECT_EQ(texts("select uuid from did_routing"), "tb");
  EXPECT_FALSE(GetTenant("ta"));
  EXPECT_TRUE(GetTenant("tb"));
}

// Each setter first runs on an unknown id, which must change no row and raise nothing, and then
// writes its column on t1. Sizes come back in the column's text form, so 5 reads "5.0".
TEST_F(Tenants, SettersWriteTheirColumnsAndIgnoreMissingTenants) {
  add_tenant("t1", "one", 1, 1, 4);
  add_tenant("t2", "two", 1, 1, 4);
  struct Case {
    const char* column;
    std::function<void(const std::string&)> set;
    const char* want;
  };
  std::vector<Case> cases = {
      {"status", [](const std::string& id) { SetTenantStatus(id, "running"); }, "running"},
      {"ip4_address", [](const std::string& id) { SetTenantAddress(id, "10.199.0.9"); }, "10.199.0.9"},
      {"serial", [](const std::string& id) { SetTenantSerial(id, "S-1"); }, "S-1"},
      {"version", [](const std::string& id) { SetTenantVersion(id, "18.1"); }, "18.1"},
      {"cast(extensions as text)", [](const std::string& id) { SetTenantExtensions(id, 77); }, "77"},
      {"system_name", [](const std::string& id) { SetTenantSystemName(id, "Main"); }, "Main"},
      {"name", [](const std::string& id) { SetTenantName(id, "uno"); }, "uno"},
      {"owner", [](const std::string& id) { SetTenantOwner(id, "reseller"); }, "reseller"},
      {"resource_plan || ' ' || diskspace || ' ' || memory || ' ' || cpu",
       [](const std::string& id) { SetTenantResourceLimit(id, "plan-1", 5, 2.5, 0.5); }, "plan-1 5.0 2.5 0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    std::string before = texts(std::string("select ") + c.column + " from containers order by uuid");
    c.set("missing");
    EXPECT_EQ(texts(std::string("select ") + c.column + " from containers order by uuid"), before);
    c.set("t1");
    EXPECT_EQ(texts(std::string("select ") + c.column + " from containers where uuid = 't1'"), c.want);
  }
  EXPECT_EQ(count("select count(*) from containers"), 2);

  std::string error;
  // A rename onto a taken name fails on the unique index and leaves the old name.
  Try([] { SetTenantName("t2", "uno"); }).Catch([&](const WrappedError& e) { error = e.message(); });
  EXPECT_EQ(error, kNameTaken);
  EXPECT_EQ(GetTenantName("t2"), "two");

  SetTenantDetails("t1", "old", "", "", "", "", "");
  SetTenantDetails("t1", "ACME", "Ann", "555", "Road 1", "a@b.test", "notes");
  SetTenantDetails("missing", "ACME", "", "", "", "", "");
  // The second call replaced the first, and the unknown tenant got no row, so only t1 has details.
  EXPECT_EQ(count("select count(*) from container_details"), 1);
  auto c = GetTenant("t1");
  ASSERT_TRUE(c);
  EXPECT_EQ((std::vector<std::string>{c->company_name, c->contact_name, c->phone_number, c->contact_address,
                                      c->email_address, c->notes}),
            (std::vector<std::string>{"ACME", "Ann", "555", "Road 1", "a@b.test", "notes"}));
}

// Disabling keeps the usage and the limit. Enabling again sets the new limit and keeps usage 7.
// Without a row, the app counts as not installed.
TEST_F(Tenants, AddonRowsAreEnabledDisabledAndKeepTheirUsage) {
  add_tenant("t1", "one", 1, 1, 4);
  EXPECT_FALSE(IsAppInstalled("t1", "performance"));  // no row

  EnableTenantApp("t1", "performance", 5);
  EXPECT_TRUE(IsAppInstalled("t1", "performance"));
  SetTenantAppUsage("t1", "performance", 7);
  EXPECT_EQ(GetTenant("t1")->apps.at("performance"), (TenantApp{7, 5, true}));

  DisableTenantApp("t1", "performance");
  EXPECT_FALSE(IsAppInstalled("t1", "performance"));
  EXPECT_EQ(GetTenant("t1")->apps.at("performance"), (TenantApp{7, 5, false}));

  EnableTenantApp("t1", "performance", -1);
  EXPECT_EQ(GetTenant("t1")->apps.at("performance"), (TenantApp{7, -1, true}));
  SetTenantAppLimit("t1", "performance", 3);
  EXPECT_EQ(GetTenant("t1")->apps.at("performance"), (TenantApp{7, 3, true}));

  // The limit and usage setters make no row.
  SetTenantAppLimit("t1", "quastor", 3);
  SetTenantAppUsage("t1", "quastor", 3);
  EXPECT_EQ(count("select count(*) from container_apps"), 1);
  EXPECT_FALSE(IsAppInstalled("missing", "performance"));
}

// The rows are product data that a deployment changes (store/app_table.cc);
// what the code relies on is the rule for them: the keys it names stay, and
// the customer edition's keys are those that begin with "zrq-", as the add-on
// listings split them (IsCustomerEditionApp).
TEST_F(Tenants, AddonTableKeepsTheKeysTheCodeNamesAndTheCustomerEditionPrefix) {
  // Each key the code names must stay in the table, and it is customer edition exactly when it
  // starts with "zrq-".
  const std::vector<std::pair<std::string, bool>> named = {
      {"extensions", false},  {"performance", false},    {"quastor", false},    {"zrq-basic", true},
      {"zrq-advanced", true}, {"zrq-performance", true}, {"zrq-quastor", true},
  };
  for (const auto& [key, customer_edition] : named) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(app_table.contains(key));
    EXPECT_EQ(IsCustomerEditionApp(key), customer_edition);
  }
  // The prefix whole, at the start, in its letter case.
  for (const char* key : {"zrq", "zrqbasic", "ZRQ-basic", " zrq-basic", "basic-zrq-"}) {
    EXPECT_FALSE(IsCustomerEditionApp(key)) << key;
  }
  // Each edition lists add-ons of its own beside "extensions".
  auto customer = std::count_if(app_table.begin(), app_table.end(),
                                [](const auto& row) { return IsCustomerEditionApp(row.first); });
  EXPECT_GT(customer, 0);
  // Besides the customer-edition keys there are at least two others, "extensions" and at least one
  // add-on of the standard edition.
  EXPECT_GT(static_cast<std::ptrdiff_t>(app_table.size()) - customer, 1);
}

}  // namespace
}  // namespace vo
