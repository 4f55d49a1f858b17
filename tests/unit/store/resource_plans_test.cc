/*
 * Checks the resource plan store through its public calls, starting from the three plans a new
 * store holds (L, M, S). SetResourcePlans takes the complete wanted list and validates every plan
 * before writing anything, so a refused list leaves the stored plans exactly as they were. An
 * accepted list updates plans whose id is stored, deletes stored plans it leaves out, and inserts
 * plans with an empty id. The fixture renders the stored plans as sorted text, so one comparison
 * covers the whole table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "kit/tenant_fixture.h"
#include "store/resource_plans.h"

namespace vo {
namespace {

using testing::kInf;
using testing::kNaN;
using testing::TenantStoreTest;

// Runs on TenantStoreTest, which gives each test a freshly initialised store holding the three
// seeded plans.
class ResourcePlans : public TenantStoreTest {
 protected:
  // Every plan as "name description disk memory cpu", sorted by name.
  std::vector<std::string> plans() {
    std::vector<ResourcePlan> list = ListResourcePlans();
    // Sorting by name makes comparisons independent of the order ListResourcePlans returns rows
    // in.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    std::vector<std::string> out;
    for (const auto& p : list)
      out.push_back(Format("%s '%s' %v %v %v", p.name, p.description, p.diskspace, p.memory, p.cpu));
    return out;
  }
  // Returns the first stored plan with that exact name.
  ResourcePlan stored(const std::string& name) {
    for (const auto& p : ListResourcePlans())
      if (p.name == name) return p;
    // A non-fatal failure lets the test go on, and it then works with a default plan whose fields
    // are all empty or zero.
    ADD_FAILURE() << "no plan " << name;
    return {};
  }
};

// The seeded plans in the sorted text form; S is 4 GB disk, 0.75 GB memory and 0.8 cores.
const std::vector<std::string> kSeeded = {"L 'Up to 50 Extensions' 5 1 2", "M 'Up to 30 Extensions' 4 0.75 1",
                                          "S 'Up to 10 Extensions' 4 0.75 0.8"};

TEST_F(ResourcePlans, SeededPlansReadBack) {
  EXPECT_EQ(plans(), kSeeded);
  ResourcePlan s = stored("S");
  // Plan ids are 36-character strings.
  EXPECT_EQ(s.id.size(), 36u);
  ASSERT_TRUE(GetResourcePlan(s.id));
  EXPECT_EQ(GetResourcePlan(s.id)->description, "Up to 10 Extensions");
  EXPECT_EQ(GetResourcePlanName(s.id), "S");
  // An unknown id or an empty id raises nothing: the plan lookup is empty and the name lookup
  // gives "".
  EXPECT_FALSE(GetResourcePlan("missing"));
  EXPECT_EQ(GetResourcePlanName("missing"), "");
  EXPECT_EQ(GetResourcePlanName(""), "");
}

// Each case submits the stored list plus one new plan with an empty id. The rules run in this
// order: name not empty, name unique, disk, memory, CPU. The minimums (4, 0.5 and 0.1) are
// inclusive. Disk is truncated to whole GB before it is checked, so 3.99 becomes 3 and is refused,
// while 4.99 is stored as 4. NaN and infinity both fail their field's rule.
TEST_F(ResourcePlans, EachPlanIsCheckedInOrderWithInclusiveLimits) {
  struct Case {
    ResourcePlan plan;
    const char* error;  // nullptr: stored
    // Expected disk after truncation, used only by accepted cases.
    double stored_disk = 0;
  };
  std::vector<Case> cases = {
      {{"", "XL", "", 4, 0.5, 0.1}, nullptr, 4},     // exactly at every limit
      {{"", "XL", "", 4.99, 0.5, 0.1}, nullptr, 4},  // disk truncated
      {{"", "", "", 1, 0, 0}, "Resource plan name cannot be empty"},
      {{"", "S", "", 1, 0, 0}, "Resource plan name must be unique"},  // a new plan collides with every "S"
      {{"", "XL", "", 3.99, 0.5, 0.1}, "Disk Space is invalid. Must be at least 4GB"},     // 3 after truncation
      {{"", "XL", "", 3.99, 0.1, 0.01}, "Disk Space is invalid. Must be at least 4GB"},    // disk before memory
      {{"", "XL", "", 4, 0.49, 0.01}, "Memory value is invalid. Must be at least 0.5GB"},  // memory before CPU
      {{"", "XL", "", 4, 0.5, 0.09}, "CPU Cores value is invalid. Must be at least 0.1"},
      {{"", "XL", "", kNaN, 1, 1}, "Disk Space is invalid. Must be at least 4GB"},
      {{"", "XL", "", kInf, 1, 1}, "Disk Space is invalid. Must be at least 4GB"},
      {{"", "XL", "", 8, kNaN, 1}, "Memory value is invalid. Must be at least 0.5GB"},
      {{"", "XL", "", 8, kInf, 1}, "Memory value is invalid. Must be at least 0.5GB"},
      {{"", "XL", "", 8, 1, kNaN}, "CPU Cores value is invalid. Must be at least 0.1"},
      {{"", "s", "", 4, 0.5, 0.1}, nullptr, 4},  // names are case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Format("%s %v %v %v", c.plan.name, c.plan.diskspace, c.plan.memory, c.plan.cpu));
    std::vector<ResourcePlan> list = ListResourcePlans();
    list.push_back(c.plan);
    std::string error;
    // The error stays empty when SetResourcePlans returns normally.
    Try([&] { SetResourcePlans(list); }).Catch([&](const WrappedError& e) { error = e.message(); });
    if (c.error) {
      EXPECT_EQ(error, c.error);
      // A refused plan leaves the seeded three untouched, including their ids and values.
      EXPECT_EQ(plans(), kSeeded);
    } else {
      ASSERT_EQ(error, "");
      // Three seeded plans plus the one just added.
      ASSERT_EQ(plans().size(), 4u);
      ResourcePlan added = stored(c.plan.name);
      EXPECT_EQ(added.id.size(), 36u);
      EXPECT_EQ(added.diskspace, c.stored_disk);
      EXPECT_EQ(added.memory, c.plan.memory);
      EXPECT_EQ(added.cpu, c.plan.cpu);
      // Back to the seeded three: the new plan is not listed, so it goes.
      std::vector<ResourcePlan> seeded;
      // Resubmitting every plan except the new one deletes it, so each case starts again from the
      // seeded three.
      for (const auto& p : ListResourcePlans())
        if (p.id != added.id) seeded.push_back(p);
      SetResourcePlans(seeded);
      EXPECT_EQ(plans(), kSeeded);
    }
  }
}

// S and M exchange names. The final names would be distinct, yet the list is refused as a
// duplicate, so renaming a plan to another plan's current name cannot be done in one call.
TEST_F(ResourcePlans, SwappingTwoNamesIsRefusedAndChangesNothing) {
  ResourcePlan s = stored("S"), m = stored("M"), l = stored("L");
  std::swap(s.name, m.name);
  std::string error;
  Try([&] { SetResourcePlans({s, m, l}); }).Catch([&](const WrappedError& e) { error = e.message(); });
  EXPECT_EQ(error, "Resource plan name must be unique");
  EXPECT_EQ(plans(), kSeeded);
}

// S keeps its id and takes new values, with disk 6.7 truncated to 6. M is resubmitted unchanged. L
// is deleted because it is not listed. Ghost carries an id the store doesn't hold and is neither
// updated nor inserted. XL has an empty id and is inserted.
TEST_F(ResourcePlans, ReplacementUpdatesListedDeletesUnlistedAndInsertsNew) {
  ResourcePlan s = stored("S"), m = stored("M");
  s.description = "Small";
  s.memory = 0.6;
  s.cpu = 0.55;
  s.diskspace = 6.7;
  ResourcePlan ghost{"no-such-id", "Ghost", "", 8, 1, 1};
  ResourcePlan xl{"", "XL", "Big", 20, 4, 4};
  SetResourcePlans({s, m, ghost, xl});

  EXPECT_EQ(plans(),
            (std::vector<std::string>{"M 'Up to 30 Extensions' 4 0.75 1", "S 'Small' 6 0.6 0.55", "XL 'Big' 20 4 4"}));
  EXPECT_EQ(stored("S").id, s.id);
  EXPECT_EQ(stored("M").id, m.id);
}

// Deleting a plan that a tenant still references leaves the tenant's resource_plan column holding
// the old id, and lookups of that id then find nothing.
TEST_F(ResourcePlans, DeletedPlanInUseLeavesTenantWithoutPlan) {
  std::string l = stored("L").id;
  add_tenant("t1", "one", 1, 1, 4);
  sql("update containers set resource_plan = ? where uuid = 't1'", {l});
  SetResourcePlans({stored("S"), stored("M")});
  EXPECT_EQ(texts("select resource_plan from containers"), l);
  EXPECT_FALSE(GetResourcePlan(l));
  EXPECT_EQ(GetResourcePlanName(l), "");
}

TEST_F(ResourcePlans, EmptyListRemovesEveryPlan) {
  SetResourcePlans({});
  EXPECT_TRUE(ListResourcePlans().empty());
  // Plans live in the resource_limits table, which the empty list leaves empty.
  EXPECT_EQ(count("select count(*) from resource_limits"), 0);
}

TEST_F(ResourcePlans, InsertedPlansAreHard) {
  SetResourcePlans({ResourcePlan{"", "XL", "", 10, 2, 2}});
  // Plans inserted through SetResourcePlans get memory_type "hard".
  EXPECT_EQ(texts("select memory_type from resource_limits"), "hard");
}

}  // namespace
}  // namespace vo
