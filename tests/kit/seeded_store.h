// A store started on a fresh SQLite file: schema, seed rows and patches in
// place, caches loaded, host effects going to fakes. Tenants are written
// straight into `containers`, so record families can be tested on their own.
#pragma once

#include <functional>
#include <string>

#include "core/util.h"
#include "kit/returned.h"
#include "kit/store_fixture.h"
#include "store/init.h"
#include "store/resource_plans.h"

namespace vo::testing {

class SeededStore : public FakeHostStoreTest {
 protected:
  void SetUp() override {
    FakeHostStoreTest::SetUp();
    Init(db->fname);
  }

  // A tenant row with its defaults; returns its identifier.
  std::string add_tenant(const std::string& name, const std::string& owner = "", const std::string& ip = "") {
    std::string uuid = Util::CreateUUID();
    sql("insert into containers (uuid, name, owner, ip4_address) values (?,?,?,?)", {uuid, name, owner, ip});
    return uuid;
  }

  // Stores one resource plan of these sizes in place of all others; returns
  // its identifier.
  std::string store_single_plan(const std::string& name, double diskspace, double memory, double cpu) {
    ResourcePlan plan;
    plan.name = name;
    plan.diskspace = diskspace;
    plan.memory = memory;
    plan.cpu = cpu;
    SetResourcePlans({plan});
    return ListResourcePlans().at(0).id;
  }

  // One statement in its own transaction.
  void sql(const std::string& statement, const SqlArgs& args = {}) {
    db->begin([&](Tx& tx) { exec(tx, statement, args); });
  }

  int64_t count_where(const std::string& sql_text, const SqlArgs& args) {
    int64_t n = -1;
    db->begin([&](Tx& tx) { query(tx, sql_text, args, [&](int64_t v) { n = v; }); });
    return n;
  }
};

}  // namespace vo::testing
