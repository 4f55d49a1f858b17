/*
 * Checks the resource arithmetic and the settings that bound it. Host memory is converted from KiB
 * to GB and rounded to two decimals. The over-provisioning percentages are checked first for being
 * a number and not negative, then for leaving room for what tenants already hold. UpdateSettings
 * adds a check on the interface name before the percentages. Allocated sums and the utilization
 * report are also covered. The host's processors, memory and storage pool come from the fixture's
 * fake System and LXC, which each test sets directly; a refused update is shown to write none of
 * the settings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kit/returned.h"
#include "kit/tenant_fixture.h"
#include "store/resources.h"
#include "store/settings.h"

namespace vo {
namespace {

using testing::kInf;
using testing::kNaN;
using testing::raised;
using testing::TenantStoreTest;

// 3.005 GB before rounding, 3.01 after.
constexpr int64_t kOddMemoryKiB = 3LL * 1024 * 1024 + 5243;

// These messages are matched exactly against what the store raises.
const char* kCpuInvalid = "CPU over-provision value is invalid. Must be a positive number";
const char* kMemoryInvalid = "Memory over-provision value is invalid. Must be a positive number";
const char* kCpuShort = "The new overprovisioning CPU value will result in less than the currently allocated resources";
const char* kMemoryShort =
    "The new overprovisioning Memory value will result in less than the currently allocated resources";

using Resources = TenantStoreTest;

// KiB are divided by 1048576, so 5243 KiB add 0.0050001 GB to 3, which is just over the half step
// and rounds up to 3.01. Negative values round away from zero: -2.345 becomes -2.35.
TEST_F(Resources, RoundingIsHalfAwayFromZeroToTwoDecimals) {
  EXPECT_DOUBLE_EQ(memory_gigabytes(kOddMemoryKiB), 3 + 5243.0 / 1048576);
  EXPECT_DOUBLE_EQ(round2(memory_gigabytes(kOddMemoryKiB)), 3.01);
  EXPECT_DOUBLE_EQ(round2(2.345), 2.35);
  EXPECT_DOUBLE_EQ(round2(-2.345), -2.35);
  EXPECT_DOUBLE_EQ(round2(6.0), 6.0);
}

// With no tenants, zero percent leaves room for nothing, which is still enough; the values are
// stored as "0.0". One tenant holding 1 core makes zero refused, and CPU is checked before memory.
TEST_F(Resources, ZeroOverprovisioningPassesWithoutTenantsAndFailsWithOne) {
  UpdateOverprovision(0, 0, testing::host_processors_and_memory());
  EXPECT_EQ(GetSetting("cpu_overprovision"), "0.0");
  EXPECT_EQ(GetSetting("memory_overprovision"), "0.0");

  add_tenant("t1", "one", 1, 0, 0);
  EXPECT_EQ(raised([] { UpdateOverprovision(0, 0, testing::host_processors_and_memory()); }), kCpuShort);
}

// Allowed CPU is the host's 4 cores times the percentage over 100: 50% gives 2.0, exactly what is
// allocated, so it passes, while 49.99% gives 1.9996 and is refused. Memory is compared with the
// rounded host figure: 100% of 3.01 covers 3.01 exactly, while 99.9% gives 3.007, which is short.
// Against the unrounded 3.005 GB, 100% would already be refused.
TEST_F(Resources, OverprovisioningChecksAgainstTheAllocatedTenants) {
  system.processors = 4;
  system.memory_kib = kOddMemoryKiB;  // 3.01 GB once rounded
  add_tenant("t1", "one", 1.5, 2, 4);
  add_tenant("t2", "two", 0.5, 1.01, 4);  // together 2 cores and 3.01 GB

  struct Case {
    double cpu, memory;
    const char* error;  // nullptr: accepted
  };
  std::vector<Case> cases = {
      {50, 100, nullptr},        // both sums exactly at the limit
      {150, 250, nullptr},       // room to spare
      {49.99, 100, kCpuShort},   // just under the CPU allocation
      {50, 99.9, kMemoryShort},  // just under the memory allocation (rounded host memory)
      {-1, 100, kCpuInvalid},    // negative comes first
      {50, -0.01, kMemoryInvalid}, {-1, -1, kCpuInvalid},    {kNaN, 100, kCpuInvalid},  // no number
      {50, kNaN, kMemoryInvalid},  {kInf, 100, kCpuInvalid}, {50, -kInf, kMemoryInvalid},
      {0, 100, kCpuShort},  // zero passes the sign rule, not the room rule
      {50, 0, kMemoryShort},
  };
  for (const auto& c : cases) {
    // Sentinel values show whether a refused update wrote anything.
    SetSetting("cpu_overprovision", 123.0);
    SetSetting("memory_overprovision", 321.0);
    std::string got = raised([&] { UpdateOverprovision(c.cpu, c.memory, testing::host_processors_and_memory()); });
    SCOPED_TRACE(Format("cpu %v memory %v", c.cpu, c.memory));
    if (c.error) {
      EXPECT_EQ(got, c.error);
      EXPECT_EQ(GetSetting("cpu_overprovision"), "123.0");
      EXPECT_EQ(GetSetting("memory_overprovision"), "321.0");
    } else {
      EXPECT_EQ(got, "");
      // Accepted percentages are stored with one decimal, for example 150 as "150.0".
      EXPECT_EQ(GetSetting("cpu_overprovision"), Format("%.1f", c.cpu));
      EXPECT_EQ(GetSetting("memory_overprovision"), Format("%.1f", c.memory));
    }
  }
}

// Interface rules come before the percentage rules, so an empty interface wins over CPU -1. A name
// of only whitespace counts as empty. Letters, digits, "-" and "." pass. Space, "/", ":", a quote,
// control bytes and names of 16 bytes are refused. Any refusal leaves the interface, pbx_image and
// the percentages unwritten.
TEST_F(Resources, UpdateSettingsChecksInterfaceThenPercentagesAndWritesAllFour) {
  struct Case {
    std::string interface;
    double cpu, memory;
    const char* error;
  };
  std::vector<Case> cases = {
      {"", -1, -1, "Interface is not defined"},  // before the percentages
      {" \t ", 100, 100, "Interface is not defined"},
      {"eth 0", 100, 100, "Invalid interface name"},
      {"vlan-7.100", 100, 100, nullptr},
      {"a/b", 100, 100, "Invalid interface name"},
      {"br:0", 100, 100, "Invalid interface name"},
      {"eth\"0", 100, 100, "Invalid interface name"},
      {"eth\x01", 100, 100, "Invalid interface name"},
      {"abcdefghijklmnop", 100, 100, "Invalid interface name"},  // 16 bytes
      {"eth0", -1, 100, kCpuInvalid},
  };
  // A tenant holding 1 core and 1 GB means the percentages are checked against real allocations;
  // 100% on 4 cores and 16 GB leaves room.
  add_tenant("t1", "one", 1, 1, 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.interface));
    SetSetting("interface", "before");
    SetSetting("pbx_image", "");
    SetSetting("cpu_overprovision", 100.0);
    std::string got = raised([&] {
      // UpdateSettings is given the host-facts function itself, while UpdateOverprovision above is
      // given its result.
      UpdateSettings(SettingsValues{c.cpu, c.memory, c.interface, "img"}, testing::host_processors_and_memory);
    });
    if (c.error) {
      EXPECT_EQ(got, c.error);
      EXPECT_EQ(GetSetting("interface"), "before");
      EXPECT_EQ(GetSetting("pbx_image"), "");
      EXPECT_EQ(GetSetting("cpu_overprovision"), "100.0");
    } else {
      EXPECT_EQ(got, "");
      EXPECT_EQ(GetSetting("interface"), c.interface);
    }
  }
}

// The interface is stored trimmed, and the return value says whether it differs from the stored
// one. " eth0\t" trims to the stored "eth0", so the result is false. A 15-byte name is the longest
// accepted. An empty pbx_image is stored as given.
TEST_F(Resources, UpdateSettingsStoresTrimmedInterfaceAndTellsWhetherItChanged) {
  SetSetting("interface", "eth0");
  EXPECT_FALSE(UpdateSettings(SettingsValues{150, 200, " eth0\t", "pbx-18"}, testing::host_processors_and_memory));
  EXPECT_EQ(GetSetting("interface"), "eth0");
  EXPECT_EQ(GetSetting("pbx_image"), "pbx-18");
  EXPECT_EQ(GetSetting("cpu_overprovision"), "150.0");
  EXPECT_EQ(GetSetting("memory_overprovision"), "200.0");

  // 15 bytes
  EXPECT_TRUE(UpdateSettings(SettingsValues{100.5, 100, "abcdefghijklmno", ""}, testing::host_processors_and_memory));
  EXPECT_EQ(GetSetting("interface"), "abcdefghijklmno");
  EXPECT_EQ(GetSetting("cpu_overprovision"), "100.5");
  EXPECT_EQ(GetSetting("pbx_image"), "");
}

// Doubles keep at least one decimal ("100.0", "12.5"), booleans become "1" and "0", and integers
// are written plainly.
TEST_F(Resources, NumbersAndBooleansAreStoredInTheirTextForms) {
  struct Case {
    Arg value;
    const char* stored;
  };
  std::vector<Case> cases = {{Arg(100.0), "100.0"}, {Arg(150.0), "150.0"}, {Arg(12.5), "12.5"},
                             {Arg(true), "1"},      {Arg(false), "0"},     {Arg(int64_t{30}), "30"}};
  for (const auto& c : cases) {
    SetSetting("did_routes_enabled", c.value);
    EXPECT_EQ(GetSetting("did_routes_enabled"), c.stored);
  }
}

// Sums cpu, memory and diskspace over every container row. A tenant id leaves that tenant out,
// which is how a change can be measured without the tenant's own reservation. An empty store gives
// zeros.
TEST_F(Resources, AllocatedSumsLeaveOutOneTenant) {
  HwData none = GetAllocatedResources();
  EXPECT_EQ(none.cpu, 0);
  EXPECT_EQ(none.memory, 0);
  EXPECT_EQ(none.diskspace, 0);

  add_tenant("t1", "one", 1.5, 2, 10);
  add_tenant("t2", "two", 0.25, 0.5, 4);
  // A stopped tenant still counts toward the sums.
  sql("update containers set status = 'stopped' where uuid = 't2'");  // every status counts
  HwData all = GetAllocatedResources();
  EXPECT_DOUBLE_EQ(all.cpu, 1.75);
  EXPECT_DOUBLE_EQ(all.memory, 2.5);
  EXPECT_DOUBLE_EQ(all.diskspace, 14);
  HwData without = GetAllocatedResources("t1");
  EXPECT_DOUBLE_EQ(without.cpu, 0.25);
  EXPECT_DOUBLE_EQ(without.memory, 0.5);
  EXPECT_DOUBLE_EQ(without.diskspace, 4);
}

TEST_F(Resources, UtilizationReportsServerAllocatedAndAllowed) {
  system.processors = 4;
  system.memory_kib = 16LL * 1024 * 1024;
  // 6 GiB / 1000 adds about 0.006 GB, so the pool reads as 50.006 GB and rounds to 50.01.
  pool.pool_bytes = 50LL * 1024 * 1024 * 1024 + 6LL * 1024 * 1024 * 1024 / 1000;  // 50.006 GB
  SetSetting("cpu_overprovision", 150.0);
  SetSetting("memory_overprovision", 100.0);
  add_tenant("t1", "one", 2, 3, 10);

  ResourcesUtilizationInfo info;
  Error error = AsError([&] { info = GetResourcesUtilizationInfo(testing::host_now); });
  ASSERT_FALSE(error) << ToText(error);
  EXPECT_EQ(info.server.cpu, 4);
  EXPECT_EQ(info.server.memory, 16);
  EXPECT_DOUBLE_EQ(info.server.diskspace, 50.01);
  EXPECT_EQ(info.allocated.cpu, 2);
  EXPECT_EQ(info.allocated.memory, 3);
  EXPECT_EQ(info.allocated.diskspace, 10);
  // Allowed values are the server values times the percentages: 4 cores × 150% = 6 and 16 GB ×
  // 100% = 16. Disk is never scaled.
  EXPECT_EQ(info.allowed.cpu, 6);
  EXPECT_EQ(info.allowed.memory, 16);
  EXPECT_DOUBLE_EQ(info.allowed.diskspace, 50.01);  // never over-provisioned
  EXPECT_EQ(info.overprov_cpu, 150);
  EXPECT_EQ(info.overprov_memory, 100);

  // The JSON keys come out in alphabetical order, and whole numbers are written as doubles
  // ("4.0").
  nlohmann::json j = info.server;
  EXPECT_EQ(j.dump(), R"({"cpu":4.0,"diskspace":50.01,"memory":16.0})");

  system.memory_kib = kOddMemoryKiB;
  SetSetting("memory_overprovision", 50.0);
  error = AsError([&] { info = GetResourcesUtilizationInfo(testing::host_now); });
  ASSERT_FALSE(error);
  EXPECT_DOUBLE_EQ(info.server.memory, 3.01);
  // The percentage is applied to the rounded server memory: 3.01 × 50% = 1.505, which rounds to
  // 1.51; the unrounded 3.005 would give 1.5025, which rounds to 1.50.
  EXPECT_DOUBLE_EQ(info.allowed.memory, 1.51);  // 1.505 rounded

  // Zero memory and an empty pool raise no error; every derived figure becomes zero.
  system.memory_kib = 0;  // unreadable memory counts as zero
  pool.pool_bytes = 0;
  error = AsError([&] { info = GetResourcesUtilizationInfo(testing::host_now); });
  ASSERT_FALSE(error);
  EXPECT_EQ(info.server.memory, 0);
  EXPECT_EQ(info.allowed.diskspace, 0);
}

// The report parses both percentage settings as numbers. A missing row, text that is not a number
// and an empty value each fail with a message naming the setting. "1e2" is accepted as 100.
TEST_F(Resources, UtilizationFailsOnPercentagesThatAreNoNumbers) {
  struct Case {
    const char* cpu;  // nullptr: no row
    const char* memory;
    const char* error;
  };
  std::vector<Case> cases = {
      {nullptr, "100.0", "failed to parse cpu_overprovision setting"},
      {"abc", "100.0", "failed to parse cpu_overprovision setting"},
      {"", "100.0", "failed to parse cpu_overprovision setting"},
      {"100.0", "12x", "failed to parse memory_overprovision setting"},
      {"100.0", nullptr, "failed to parse memory_overprovision setting"},
      {"1e2", "100", nullptr},
  };
  for (const auto& c : cases) {
    // Both rows are deleted so that each case decides for itself which of them exists.
    sql("delete from settings where name in ('cpu_overprovision', 'memory_overprovision')");
    if (c.cpu) SetSetting("cpu_overprovision", c.cpu);
    if (c.memory) SetSetting("memory_overprovision", c.memory);
    ResourcesUtilizationInfo info;
    Error error = AsError([&] { info = GetResourcesUtilizationInfo(testing::host_now); });
    if (c.error) {
      ASSERT_TRUE(error) << c.error;
      EXPECT_EQ(error->message(), c.error);
    } else {
      EXPECT_FALSE(error);
      EXPECT_EQ(info.overprov_cpu, 100);
    }
  }
}

}  // namespace
}  // namespace vo
