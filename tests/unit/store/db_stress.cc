// Many threads running store operations at once: every operation is one
// transaction under the one lock, failed ones leave nothing behind, and the
// cache changes of committed ones all arrive.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kit/store_fixture.h"
#include "store/db.h"

namespace vo {
namespace {

using testing::StoreTest;

TEST_F(StoreTest, ConcurrentOperationsSerialiseAndKeepTheCacheInStep) {
  db->begin([](Tx& tx) { exec(tx, "create table t (id integer not null primary key, worker integer not null)"); });
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        auto caught = Try([&] {
          db->begin([&](Tx& tx) {
            auto [id, n] = insert(tx, "insert into t(worker) values (?)", {w});
            int64_t rows = 0;
            query(tx, "select count(*) from t", {}, [&](int64_t c) { rows = c; });
            // The cache mirrors the table; the key is the row id just written.
            tx.AfterCommit([&d = tx.db(), id, rows] { d.api_keys_by_key[std::to_string(id)] = ApiKey{"", "", rows}; });
            if (i % 5 == 4) throw NewError("give up");
            // A nested public operation is refused, never deadlocks.
            if (i % 7 == 3 && !Try([] { db->begin([](Tx&) {}); }).raised()) throw NewError("nested ran");
          });
        });
        if (caught.raised()) {
          if (caught.error()->message() != "give up") ADD_FAILURE() << caught.error()->message();
          failed.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  const int committed = kThreads * kRounds - failed.load();
  EXPECT_EQ(failed.load(), kThreads * kRounds / 5);
  EXPECT_EQ(count("select count(*) from t"), committed);
  int64_t cached = 0;
  db->begin([&](Tx& tx) { cached = static_cast<int64_t>(tx.db().api_keys_by_key.size()); });
  EXPECT_EQ(cached, committed);
}

}  // namespace
}  // namespace vo
