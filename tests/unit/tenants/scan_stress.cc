// The scheduler queueing scans back to back while other threads write the
// store directly, change what LXD reports and run tasks of their own; then
// the scheduler is stopped mid-scan. Run under ThreadSanitizer: no race, and
// nothing of the scheduler runs after Stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "tenants/scan.h"
#include "tenants/scan_host.h"
#include "tenants/tenant_host.h"

namespace vo::testing {
namespace {

using namespace std::chrono_literals;

class ScanStress : public TenantTest {
 protected:
  void SetUp() override {
    TenantTest::SetUp();
    lxc_swap_ = std::make_unique<ScopedSwap<LXC*>>(lxc, &reporting);
  }
  void TearDown() override {
    lxc_swap_.reset();
    TenantTest::TearDown();
  }
  ReportingLXC reporting;

 private:
  std::unique_ptr<ScopedSwap<LXC*>> lxc_swap_;
};

TEST_F(ScanStress, ScansRunBesideStoreWritersAndTasksAndStopCleanly) {
  for (int i = 0; i < 12; i++) {
    std::string name = "t" + std::to_string(i);
    add_tenant(name, i % 2 ? reseller_id : "");
    std::lock_guard g(reporting.mutex);
    reporting.lxd[name] = Reported{};
  }
  for (int round = 0; round < 3; round++) {
    std::atomic<int> scans{0};
    // Every look at the clock is two seconds later: no scan is ever recent.
    auto ticks = std::make_shared<std::atomic<int64_t>>(0);
    ScanScheduler scheduler(
        *queue, 1ms,
        [&](int64_t task_id) {
          scan_containers(task_id);
          scans++;
        },
        [ticks] { return std::chrono::system_clock::now() + std::chrono::seconds(2 * (*ticks)++); });
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; w++) {
      writers.emplace_back([&, w] {
        std::mt19937 random(w + round * 7);
        while (!stop) {
          std::string name = "t" + std::to_string(random() % 12);
          switch (random() % 4) {
            case 0: {
              std::lock_guard g(reporting.mutex);
              reporting.lxd[name].version = std::to_string(random() % 5);
              break;
            }
            case 1: {
              std::lock_guard g(reporting.mutex);
              if (reporting.lxd.count(name)) {
                reporting.lxd.erase(name);
              } else {
                reporting.lxd[name] = Reported{};
              }
              break;
            }
            case 2:
              if (std::string id = TenantID(name); !id.empty()) SetTenantStatus(id, "stopped");
              break;
            default: {
              std::shared_ptr<Task> t = queue->Create("busy", reseller_id, [](Task&) {});
              t->Start();
            }
          }
          std::this_thread::sleep_for(1ms);
        }
      });
    }
    scheduler.Start();
    for (int i = 0; i < 400 && scans < 3; i++) std::this_thread::sleep_for(10ms);
    scheduler.Stop();
    int after_stop = scans;
    EXPECT_EQ(scheduler.pending(), 0);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(scans, after_stop) << "a scan ran after Stop";
    stop = true;
    for (auto& t : writers) t.join();
    EXPECT_GE(after_stop, 1);
  }
}

}  // namespace
}  // namespace vo::testing
