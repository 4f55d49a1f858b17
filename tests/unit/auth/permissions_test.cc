// The role to permission table against the full matrix of roles and numbers.
#include <set>

#include <gtest/gtest.h>

#include "auth/permissions.h"

namespace vo {
namespace {

// The permissions each role holds; every other pair is refused.
const std::set<int64_t> kSystemOwner = {0,  1,  2,  3,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                        21, 22, 23, 24, 25, 26, 27, 28, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40};
const std::set<int64_t> kReseller = {7, 10, 12, 14, 16, 18, 20, 22, 24, 26, 27, 30, 32, 35, 37};
// A tenant's own key: its tenant's start, stop, read, update and DID patterns,
// and the add-on keys.
const std::set<int64_t> kTenantKey = {14, 16, 18, 20, 26, 35};

TEST(Permissions, EveryRoleAndEveryNumberAsTheTableSays) {
  struct Case {
    Role role;
    std::set<int64_t> held;
  };
  for (const Case& c : {Case{0, {}}, Case{1, kSystemOwner}, Case{2, kReseller}, Case{3, {}}, Case{-1, {}},
                        Case{100, {}}, Case{kRoleTenantKey, kTenantKey}}) {
    for (int64_t n = -1; n <= 41; ++n) {
      EXPECT_EQ(HasPermission(c.role, static_cast<Permission>(n)), c.held.contains(n))
          << "role " << c.role << ", permission " << n;
    }
  }
}

TEST(Permissions, TheTableHasExactlyThreeRolesWithTheirSets) {
  ASSERT_EQ(role_permissions.size(), 3u);
  EXPECT_TRUE(role_permissions.at(0).empty());
  EXPECT_EQ(role_permissions.at(1).size(), kSystemOwner.size());
  EXPECT_EQ(role_permissions.at(2).size(), 15u);
  for (const auto& [role, set] : role_permissions) {
    for (const auto& [permission, flag] : set) EXPECT_TRUE(flag) << role << " " << permission;
  }
  EXPECT_TRUE(KnownRole(0));
  EXPECT_TRUE(KnownRole(1));
  EXPECT_TRUE(KnownRole(2));
  EXPECT_FALSE(KnownRole(3));
  EXPECT_FALSE(KnownRole(-1));
  // No key and no user can be given the tenant key's role.
  EXPECT_FALSE(KnownRole(kRoleTenantKey));
}

TEST(Permissions, NamedNumbers) {
  EXPECT_EQ(PermCreateReseller, 0);
  EXPECT_EQ(PermViewResellers, 3);
  EXPECT_EQ(PermUpdateResourcePlans, 6);
  EXPECT_EQ(PermCustomizeResourceLimits, 9);
  EXPECT_EQ(PermCheckStrength, 27);
  EXPECT_EQ(PermChangeSettings, 28);
  EXPECT_EQ(PermViewImages, 30);
  EXPECT_EQ(PermChangeUsername, 34);
  EXPECT_EQ(PermViewDidRouting, 36);
  EXPECT_EQ(PermUpdateDidRouting, 38);
  EXPECT_EQ(PermExportDidRouting, 40);
}

TEST(Permissions, OnlyTheTwoExactRoleNames) {
  EXPECT_EQ(role_names.size(), 2u);
  EXPECT_EQ(role_names.at("System Owner"), 1);
  EXPECT_EQ(role_names.at("Reseller"), 2);
  for (const char* other : {"system owner", "SYSTEM OWNER", "reseller", "Reseller ", ""})
    EXPECT_FALSE(role_names.contains(other)) << other;
}

}  // namespace
}  // namespace vo
