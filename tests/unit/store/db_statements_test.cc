// The connection's kept statements: a text is prepared once and reused, and a
// reused statement runs exactly as a freshly prepared one (its bindings,
// its rows, the schema it reads, the locks it holds).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "kit/store_fixture.h"
#include "store/db.h"

namespace vo {
namespace {

using testing::StoreTest;

class KeptStatements : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    db->begin([](Tx& tx) {
      exec(tx, "create table t (id integer not null primary key, name varchar(255) not null unique, note text)");
    });
  }

  // The connection's statements whose text is `sql`.
  std::vector<sqlite3_stmt*> kept(const std::string& sql) {
    std::vector<sqlite3_stmt*> found;
    for (sqlite3_stmt* st = sqlite3_next_stmt(db->connect(), nullptr); st; st = sqlite3_next_stmt(db->connect(), st))
      if (sql == sqlite3_sql(st)) found.push_back(st);
    return found;
  }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    db->begin([&](Tx& tx) {
      query(tx, "select name || ':' || coalesce(note, 'null') from t order by id", {},
            [&](std::string v) { out.push_back(v); });
    });
    return out;
  }
};

TEST_F(KeptStatements, OneStatementPerTextServesEveryOperation) {
  const std::string sql = "select count(*) from t where name <> ?";
  int64_t n = -1;
  db->begin([&](Tx& tx) { query(tx, sql, {"x"}, [&](int64_t v) { n = v; }); });
  EXPECT_EQ(n, 0);
  std::vector<sqlite3_stmt*> first = kept(sql);
  ASSERT_EQ(first.size(), 1u);
  db->begin([&](Tx& tx) {
    exec(tx, "insert into t(name) values (?)", {"a"});
    query(tx, sql, {"x"}, [&](int64_t v) { n = v; });
  });
  EXPECT_EQ(n, 1);
  EXPECT_EQ(kept(sql), first);
  // BEGIN and COMMIT are kept too.
  EXPECT_EQ(kept("BEGIN").size(), 1u);
  EXPECT_EQ(kept("COMMIT").size(), 1u);
}

// Each case runs its body twice, in two operations; the second run (on the
// kept statements) must give what the first gave, and `want` after both.
TEST_F(KeptStatements, AReusedStatementRunsAsAFreshOne) {
  struct Case {
    const char* name;
    std::function<void(Tx&, int run)> body;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"fewer arguments the second time leave the rest NULL",
       [](Tx& tx, int run) {
         if (run == 0) exec(tx, "insert into t(name, note) values (?, ?)", {"a", "first"});
         if (run == 1) exec(tx, "insert into t(name, note) values (?, ?)", {"b"});
       },
       {"a:first", "b:null"}},
      {"a failed step leaves the statement usable",
       [](Tx& tx, int run) {
         exec(tx, "insert into t(name) values (?)", {"a"});
         auto dup = Try([&] { exec(tx, "insert into t(name) values (?)", {"a"}); });
         EXPECT_EQ(dup.error() ? dup.error()->message() : "", "UNIQUE constraint failed: t.name");
         exec(tx, "update t set name = ? where name = ?", {run == 0 ? "r0" : "r1", "a"});
       },
       {"r0:null", "r1:null"}},
      {"the same text inside its own callback",
       [](Tx& tx, int run) {
         exec(tx, "insert into t(name) values (?)", {run == 0 ? "a" : "b"});
         int inner = 0;
         query(tx, "select id from t", {},
               [&](int64_t) { query(tx, "select id from t", {}, [&](int64_t) { ++inner; }); });
         EXPECT_EQ(inner, (run + 1) * (run + 1));
       },
       {"a:null", "b:null"}},
      {"rows left unread by a raising callback start again from the first",
       [](Tx& tx, int run) {
         exec(tx, "insert into t(name) values (?)", {run == 0 ? "a" : "b"});
         auto stopped =
             Try([&] { query(tx, "select name from t order by id", {}, [](std::string) { throw NewError("stop"); }); });
         EXPECT_TRUE(stopped.raised());
         std::vector<std::string> seen;
         query(tx, "select name from t order by id", {}, [&](std::string v) { seen.push_back(v); });
         EXPECT_EQ(seen.size(), static_cast<size_t>(run + 1));
       },
       {"a:null", "b:null"}},
      {"a changed table is read with its new columns",
       [](Tx& tx, int run) {
         if (run == 1) exec(tx, "alter table t add column extra text default 'x'");
         exec(tx, "insert into t(name) values (?)", {run == 0 ? "a" : "b"});
         // The row reader checks the column count against the callback's.
         if (run == 0) query(tx, "select * from t", {}, [](int64_t, std::string, std::string) {});
         if (run == 1)
           query(tx, "select * from t", {},
                 [](int64_t, std::string, std::string, std::string extra) { EXPECT_EQ(extra, "x"); });
       },
       {"a:null", "b:null"}},
  };
  for (const Case& c : cases) {
    db->begin([](Tx& tx) { exec(tx, "delete from t"); });
    for (int run = 0; run < 2; ++run) db->begin([&](Tx& tx) { c.body(tx, run); });
    EXPECT_EQ(names(), c.want) << c.name;
  }
}

TEST_F(KeptStatements, MoreTextsThanKeptAllRunAndTheKeptStayBounded) {
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 600; ++i) {
      int64_t v = -1;
      db->begin([&](Tx& tx) { query(tx, "select " + std::to_string(i), {}, [&](int64_t x) { v = x; }); });
      ASSERT_EQ(v, i);
    }
  }
  // A long generated text runs but is not kept.
  std::string long_sql = "select 1" + std::string(5000, ' ');
  db->begin([&](Tx& tx) { query(tx, long_sql, {}, [](int64_t) {}); });
  EXPECT_TRUE(kept(long_sql).empty());
  int statements = 0;
  for (sqlite3_stmt* st = sqlite3_next_stmt(db->connect(), nullptr); st; st = sqlite3_next_stmt(db->connect(), st))
    ++statements;
  EXPECT_LE(statements, 256);
  EXPECT_GT(statements, 0);
}

// After an operation whose rows were left unread, no kept statement holds a
// lock on the file: another connection can write at once.
TEST_F(KeptStatements, NoLockOutlivesTheOperation) {
  db->begin([](Tx& tx) {
    exec(tx, "insert into t(name) values ('a')");
    exec(tx, "insert into t(name) values ('b')");
  });
  auto stopped = Try([] {
    db->begin([](Tx& tx) { query(tx, "select name from t", {}, [](std::string) { throw NewError("stop"); }); });
  });
  ASSERT_TRUE(stopped.raised());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(store->fname.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE; insert into t(name) values ('c'); COMMIT", nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(other);
  sqlite3_close_v2(other);
  EXPECT_EQ(count("select count(*) from t"), 3);
}

}  // namespace
}  // namespace vo
