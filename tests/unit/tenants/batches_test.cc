// The batches over a list of tenants: which listed tenants get a sub-task,
// and the batch's one completion push once every sub-task has ended, whether
// it ran, failed or was cancelled before it ran.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "kit/faulty.h"
#include "tenants/tenant_host.h"

namespace vo::testing {
namespace {

class Batches : public TenantTest {
 protected:
  // The batch, started.
  int64_t started(const std::shared_ptr<Task>& batch) {
    batch->Start();
    return batch->ID();
  }
};

TEST_F(Batches, ABatchRunsOnlyTheCallersTenantsAndCompletesOnce) {
  std::string own = create("mine", reseller_id);
  std::string foreign = create("theirs", other_reseller_id);
  int64_t batch =
      started(operations->StopTenants({own, foreign, " " + own + " ", "nope"}, *GetUser(reseller_id), "192.0.2.50"));
  ASSERT_FALSE(reseller.completion(batch).is_null());
  std::vector<json> messages = reseller.link->messages();
  int completions = 0, stopped = 0;
  std::set<int64_t> subtasks;
  for (const json& m : messages) {
    if (m.value("status", "") == "completed") {
      ++completions;
      EXPECT_EQ(m["task_id"], batch);
      EXPECT_EQ(stopped, 2) << "the completion follows the last sub-task";
    }
    if (m.value("event", "") == "container-stopped") {
      ++stopped;
      EXPECT_EQ(m["data"]["uuid"], own);
      subtasks.insert(m["data"]["task_id"].get<int64_t>());
    }
  }
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(stopped, 2);
  EXPECT_EQ(subtasks.size(), 2u);
  EXPECT_FALSE(subtasks.count(batch));
  for (int64_t sub : subtasks) EXPECT_EQ(queue->TenantOf(sub), own);
  EXPECT_EQ(queue->TenantOf(batch), "");
  EXPECT_EQ(GetTenant(foreign)->status, "running");
}

TEST_F(Batches, AnEmptyBatchCompletesAtOnce) {
  int64_t batch = started(operations->StartTenants({}, *GetUser(admin_id), "192.0.2.50"));
  EXPECT_FALSE(admin.completion(batch).is_null());
}

TEST_F(Batches, AFailedUpgradeSubTaskCompletesAndTheBatchEnds) {
  std::string id = create("old");
  FailNth(faulty_lxc, &LXC::Upgrade, 1, "exit status 100");
  int64_t batch = started(operations->UpgradeTenants({id}, *GetUser(admin_id), "192.0.2.50"));
  ASSERT_FALSE(admin.completion(batch).is_null());
  json failed = admin.link->wait_for([](const json& m) { return m.value("event", "") == "container-upgrade-failed"; });
  int64_t sub = failed["data"]["task_id"];
  EXPECT_EQ(queue->Status(sub).first, "completed");
}

TEST_F(Batches, ACancelledWaitingSubTaskNeverRunsAndTheBatchStillEnds) {
  std::string id = create("slow");
  // Hold the queue with a task that waits for the test.
  std::mutex gate;
  std::unique_lock held(gate);
  std::shared_ptr<Task> blocker = queue->Create("start-container", admin_id, [&](Task&) { std::lock_guard g(gate); });
  blocker->Start();
  int64_t batch = started(operations->StopTenants({id}, *GetUser(admin_id), "192.0.2.50"));
  // Cancel every waiting task of the admin but the batch itself: its sub-task
  // does not exist before the batch body runs, so release the blocker first
  // and catch the sub-task behind a second blocker.
  std::mutex gate2;
  std::unique_lock held2(gate2);
  std::shared_ptr<Task> second = queue->Create("start-container", admin_id, [&](Task&) { std::lock_guard g(gate2); });
  second->Start();  // queued behind the batch, before its sub-task
  held.unlock();
  ASSERT_TRUE(queue->Wait(batch, std::chrono::seconds(10)));
  // The sub-task waits behind `second`; find and cancel it.
  int64_t sub = 0;
  for (int64_t candidate = 1; candidate <= Tasks::max_tasks && !sub; ++candidate) {
    if (candidate != batch && candidate != blocker->ID() && candidate != second->ID() &&
        queue->Status(candidate).first == "waiting")
      sub = candidate;
  }
  ASSERT_NE(sub, 0);
  queue->Cancel(sub, admin_id);
  held2.unlock();
  EXPECT_FALSE(admin.completion(batch).is_null());
  EXPECT_EQ(queue->Status(sub).first, "cancelled");
  // The batch may end before `second` has run: its body uses this frame.
  EXPECT_EQ(queue->Wait(second->ID(), std::chrono::seconds(10)), TaskState::Completed);
  EXPECT_EQ(GetTenant(id)->status, "running");
}

}  // namespace
}  // namespace vo::testing
