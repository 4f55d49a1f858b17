// Console tests on tenants made by the tenant operations on the modelled host:
// the console's actions registered fresh for each test, and the wait for the
// task a "pending" reply named.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include "server/request.h"
#include "tenants/tenant_host.h"

namespace vo::testing {

class ConsoleTenantTest : public TenantTest {
 protected:
  void SetUp() override {
    TenantTest::SetUp();
    ClearConsoleActions();
    register_actions();
  }
  void TearDown() override {
    ClearConsoleActions();
    TenantTest::TearDown();
  }

  // The console actions a test file reaches, registered on `operations`.
  virtual void register_actions() = 0;

  // The ending of the task a "pending" reply named.
  std::optional<TaskState> ended(const json& reply) {
    EXPECT_EQ(reply.value("status", ""), "pending") << reply.dump();
    return queue->Wait(reply.value("task_id", int64_t{0}), std::chrono::seconds(20));
  }
};

}  // namespace vo::testing
