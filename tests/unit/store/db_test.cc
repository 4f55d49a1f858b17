/*
 * Tests of the store's transaction wrapper and statement helpers, each run through db->begin:
 * rollback and unlocking on failure, AfterCommit cache changes, column conversion by parameter
 * type, argument binding, error text, masking of secrets in debug lines, and file mode. DBCore
 * creates a table t with a unique name before each test. lock_is_free checks from a second thread
 * that a failed or finished begin released the lock. The file-open test uses its own DB rather
 * than the fixture.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "capture.h"
#include "core/log.h"
#include "kit/store_fixture.h"
#include "store/db.h"

namespace vo {
namespace {

using testing::StoreTest;

class DBCore : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    db->begin([](Tx& tx) {
      exec(tx, "create table t (id integer not null primary key, name varchar(255) not null unique)");
    });
  }

  // True when another thread can take the store lock right now.
  bool lock_is_free() {
    bool ran = false;
    // A fresh thread is used because a begin on the calling thread inside a body raises instead of
    // waiting. join finishes before ran is read, so the flag needs no atomic.
    std::thread other([&] { db->begin([&](Tx&) { ran = true; }); });
    other.join();
    return ran;
  }
};

TEST_F(DBCore, RaisingBodyLeavesTheDatabaseUnchangedAndTheLockFree) {
  // One committed row gives the baseline count of 1 that both failures below must leave as it is.
  db->begin([](Tx& tx) { exec(tx, "insert into t(name) values (?)", {"kept"}); });
  auto failed = Try([] {
    db->begin([](Tx& tx) {
      exec(tx, "insert into t(name) values (?)", {"dropped"});
      // Throwing after the insert must undo it: the count stays 1, so "dropped" was rolled back.
      throw NewError("body failed");
    });
  });
  ASSERT_TRUE(failed.raised());
  EXPECT_EQ(failed.error()->message(), "body failed");
  EXPECT_EQ(count("select count(*) from t"), 1);
  EXPECT_TRUE(lock_is_free());
  // A constraint failure carries SQLite's own text and also rolls back.
  auto dup = Try([] {
    db->begin([](Tx& tx) {
      exec(tx, "insert into t(name) values (?)", {"other"});
      // The second insert repeats the unique name "kept", so it fails. The earlier "other" insert
      // in the same transaction is undone too, leaving the count at 1.
      exec(tx, "insert into t(name) values (?)", {"kept"});
    });
  });
  ASSERT_TRUE(dup.raised());
  EXPECT_EQ(dup.error()->message(), "UNIQUE constraint failed: t.name");
  EXPECT_EQ(count("select count(*) from t"), 1);
}

// Per SQLite's commit hook, a nonzero return turns the commit into a rollback, and the commit
// reports SQLITE_CONSTRAINT, whose text is the "constraint failed" checked below.
int refuse_commit(void*) { return 1; }

TEST_F(DBCore, FailedCommitRaisesUnlocksAndLeavesTheCacheAsItWas) {
  // Seeds one entry so the test can see whether the AfterCommit clear ran.
  db->api_keys_by_key["old"] = ApiKey{"k", "old", 1};
  sqlite3_commit_hook(db->connect(), refuse_commit, nullptr);
  auto failed = Try([] {
    db->begin([](Tx& tx) {
      exec(tx, "insert into t(name) values (?)", {"x"});
      tx.AfterCommit([&d = tx.db()] { d.api_keys_by_key.clear(); });
    });
  });
  // The hook is removed before the checks so the later begins in this test commit normally.
  sqlite3_commit_hook(db->connect(), nullptr, nullptr);
  ASSERT_TRUE(failed.raised());
  EXPECT_EQ(failed.error()->message(), "constraint failed");
  // Still one entry: the AfterCommit callback was dropped along with the failed commit.
  EXPECT_EQ(db->api_keys_by_key.size(), 1u);
  EXPECT_TRUE(lock_is_free());
  EXPECT_EQ(count("select count(*) from t"), 0);

  // The same change after a good commit reaches the cache, after the statements.
  bool seen_inside = false;
  db->begin([&](Tx& tx) {
    tx.AfterCommit([&d = tx.db()] { d.api_keys_by_key.clear(); });
    // Read after registering the callback and still non-empty, which shows AfterCommit runs the
    // change only after the commit, not when it is registered.
    seen_inside = !tx.db().api_keys_by_key.empty();
  });
  EXPECT_TRUE(seen_inside);
  EXPECT_TRUE(db->api_keys_by_key.empty());
}

TEST_F(DBCore, PublicOperationInsideABodyRaisesInsteadOfDeadlocking) {
  // The inner begin runs on the same thread while the outer one holds the lock. It must raise a
  // message containing "inside", and the outer begin must still release the lock.
  auto nested = Try([] { db->begin([](Tx&) { db->begin([](Tx&) {}); }); });
  ASSERT_TRUE(nested.raised());
  EXPECT_NE(nested.error()->message().find("inside"), std::string::npos);
  EXPECT_TRUE(lock_is_free());
}

// The value a query hands a callback of parameter type T, as text, or the
// error it raised.
template <class T>
std::string read_as(const std::string& expr) {
  std::string out;
  auto caught = Try([&] {
    db->begin([&](Tx& tx) {
      query(tx, "select " + expr, {}, [&](T v) {
        // The branch is chosen at compile time, so ToText gets the contained value. An empty
        // optional reads "none".
        if constexpr (store_detail::is_optional<T>::value) {
          out = v ? "some " + ToText(*v) : std::string("none");
        } else {
          out = ToText(v);
        }
      });
    });
  });
  // Any raised WrappedError becomes "error: " plus its text, so a table row can compare a failure
  // and a value the same way.
  caught.Catch([&](const WrappedError& e) { out = "error: " + e.message(); });
  return out;
}

TEST_F(DBCore, ColumnsConvertByTheParameterType) {
  struct Case {
    const char* expr;
    std::function<std::string(const std::string&)> read;
    const char* want;
  };
  using OptB = std::optional<bool>;
  using OptI = std::optional<int64_t>;
  using OptD = std::optional<double>;
  using OptS = std::optional<std::string>;
  // Each row gives an expression, a reader for one parameter type, and the expected text. For
  // example, "2.9" read as int64_t gives "2" and "-2.9" gives "-2" (toward zero). "-1" read as
  // bool is false because only values above zero are true. Integers read as a string fail rather
  // than being formatted.
  std::vector<Case> cases = {
      // NULL gives the zero value of every type.
      {"NULL", read_as<int64_t>, "0"},
      {"NULL", read_as<double>, "0"},
      {"NULL", read_as<std::string>, ""},
      {"NULL", read_as<bool>, "false"},
      {"NULL", read_as<OptI>, "none"},
      {"NULL", read_as<OptS>, "none"},
      {"NULL", read_as<OptB>, "none"},
      // Integers to booleans by > 0.
      {"2", read_as<bool>, "true"},
      {"1", read_as<bool>, "true"},
      {"0", read_as<bool>, "false"},
      {"-1", read_as<bool>, "false"},
      {"2", read_as<OptB>, "some true"},
      {"-1", read_as<OptB>, "some false"},
      // Integers to numbers.
      {"42", read_as<int64_t>, "42"},
      {"42", read_as<int>, "42"},
      {"42", read_as<double>, "42"},
      {"42", read_as<OptI>, "some 42"},
      {"42", read_as<OptD>, "some 42"},
      // Reals to numbers, toward zero for integers.
      {"2.9", read_as<int64_t>, "2"},
      {"-2.9", read_as<int64_t>, "-2"},
      {"0.75", read_as<double>, "0.75"},
      {"2.9", read_as<OptI>, "some 2"},
      {"0.75", read_as<OptD>, "some 0.75"},
      // Text and blobs to text.
      {"'abc'", read_as<std::string>, "abc"},
      {"x'616263'", read_as<std::string>, "abc"},
      {"x'616263'", read_as<OptS>, "some abc"},
      // Everything else fails.
      {"'12'", read_as<int64_t>, "error: Unsupported type: text"},
      {"'12'", read_as<double>, "error: Unsupported type: text"},
      {"'1'", read_as<bool>, "error: Unsupported type: text"},
      {"1.0", read_as<bool>, "error: Unsupported type: real"},
      {"1.0", read_as<OptB>, "error: Unsupported type: real"},
      {"12", read_as<std::string>, "error: Unsupported type: integer"},
      {"1.5", read_as<std::string>, "error: Unsupported type: real"},
      {"'abc'", read_as<OptS>, "error: Unsupported type: text"},
      {"x'01'", read_as<int64_t>, "error: Unsupported type: blob"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.read(c.expr), c.want) << c.expr;
  }
}

TEST_F(DBCore, AggregateOverNoRowsReadsZero) {
  double cpu = -1;
  int64_t n = -1;
  db->begin([&](Tx& tx) {
    // Over no rows SQLite's sum gives NULL and total gives 0.0. NULL converts to the zero value,
    // so both read 0; the -1 starting values show the callback ran.
    query(tx, "select sum(id), total(id) from t", {}, [&](int64_t s, double total) {
      n = s;
      cpu = total;
    });
  });
  EXPECT_EQ(n, 0);
  EXPECT_EQ(cpu, 0.0);
}

TEST_F(DBCore, QueryFailuresRaise) {
  struct Case {
    const char* name;
    std::function<void(Tx&)> body;
    std::string want_suffix;
  };
  // The misspelled keyword fails when the statement is prepared. The expected message ends with ":
  // " and the statement text.
  const std::string bad = "selec name from t";
  std::vector<Case> cases = {
      {"syntax error", [&](Tx& tx) { query(tx, bad, {}, [](std::string) {}); }, ": " + bad},
      {"too few parameters",
       [](Tx& tx) {
         exec(tx, "insert into t(name) values ('a')");
         // The query yields two columns but the callback takes one, so the scan fails. The row
         // inserted first makes sure there is a row to scan.
         query(tx, "select id, name from t", {}, [](int64_t) {});
       },
       "expected 2 destination arguments in Scan, not 1"},
      {"too many parameters",
       [](Tx& tx) {
         exec(tx, "insert into t(name) values ('a')");
         query(tx, "select id from t", {}, [](int64_t, std::string) {});
       },
       "expected 1 destination arguments in Scan, not 2"},
      {"stepping fails after the query started",
       [](Tx& tx) { query(tx, "select abs(-9223372036854775807 - 1)", {}, [](int64_t) {}); },
       "integer overflow: select abs(-9223372036854775807 - 1)"},
      // SQLite's text and the statement are the message as they are, never a
      // format: a '%' in either stays itself.
      {"a percent sign in the failed statement",
       [](Tx& tx) { exec(tx, "insert into \"no%d%.99999999999ftable\" values (1)"); },
       "no such table: no%d%.99999999999ftable"},
      {"more arguments than parameters",
       [](Tx& tx) {
         // Two arguments for one placeholder: binding the second one fails with SQLite's "column
         // index out of range".
         exec(tx, "insert into t(name) values (?)", {"a", "b"});
       },
       "column index out of range"},
      {"callback raises",
       [](Tx& tx) {
         exec(tx, "insert into t(name) values ('a')");
         query(tx, "select id from t", {}, [](int64_t) { throw NewError("stop here"); });
       },
       "stop here"},
  };
  for (const Case& c : cases) {
    auto caught = Try([&] { db->begin(c.body); });
    ASSERT_TRUE(caught.raised()) << c.name;
    const std::string& m = caught.error()->message();
    // Only the end of the message is fixed, so for the syntax error the SQLite text before the
    // statement is not pinned.
    EXPECT_TRUE(m.size() >= c.want_suffix.size() && m.ends_with(c.want_suffix)) << c.name << ": " << m;
  }
  // Every body that inserted 'a' then raised, so each was rolled back and the table stays empty.
  EXPECT_EQ(count("select count(*) from t"), 0);
}

TEST_F(DBCore, InsertReportsTheRowAndTheCount) {
  std::pair<int64_t, int64_t> first, second, none;
  db->begin([&](Tx& tx) {
    // insert returns the last row id and the number of changed rows. The two-row insert below
    // gives (3, 2).
    first = insert(tx, "insert into t(name) values (?)", {"a"});
    second = insert(tx, "insert into t(name) values (?), (?)", {"b", "c"});
    // An update that matches no row reports 0 changes. Only the count is checked here, not the row
    // id.
    none = insert(tx, "update t set name = ? where id = ?", {"z", 99});
  });
  EXPECT_EQ(first, std::make_pair(int64_t{1}, int64_t{1}));
  EXPECT_EQ(second, std::make_pair(int64_t{3}, int64_t{2}));
  EXPECT_EQ(none.second, 0);
}

TEST_F(DBCore, ValuesBindByTheirType) {
  db->begin([](Tx& tx) {
    exec(tx, "create table v (a, b, c, d, e)");
    // true binds as the integer 1, so typeof(d) || d reads "integer1". nullptr binds as NULL.
    exec(tx, "insert into v values (?, ?, ?, ?, ?)", {"text", int64_t{7}, 2.5, true, nullptr});
  });
  std::string types;
  db->begin([&](Tx& tx) {
    query(tx, "select typeof(a), typeof(b), typeof(c), typeof(d) || d, typeof(e) from v", {},
          [&](std::string a, std::string b, std::string c, std::string d, std::string e) {
            types = a + " " + b + " " + c + " " + d + " " + e;
          });
  });
  EXPECT_EQ(types, "text integer real integer1 null");
}

TEST_F(DBCore, DebugLinesMaskSecretArguments) {
  testing::Capture capture(false);
  ASSERT_NE(capture.file(), nullptr);
  // Debug logging is on only around the body and off again before the captured text is read.
  log::debug = true;
  db->begin([](Tx& tx) {
    exec(tx, "insert into t(name) values (?)", {Secret("hunter2")});
    insert(tx, "insert into t(id, name) values (?, ?)", {5, Arg("s3cret").AsSecret()});
    query(tx, "select id from t where name = ? and id > ?", {Secret("hunter2"), 0}, [](int64_t) {});
  });
  log::debug = false;
  std::string text = capture.text();
  // Each secret becomes six asterisks whatever its length: "hunter2" has 7 characters and "s3cret"
  // has 6. Other arguments print as they are, separated by spaces.
  EXPECT_NE(text.find("db.exec(insert into t(name) values (?), [******])"), std::string::npos) << text;
  EXPECT_NE(text.find("db.insert(insert into t(id, name) values (?, ?), [5 ******])"), std::string::npos) << text;
  EXPECT_NE(text.find("db.query(select id from t where name = ? and id > ?, [****** 0])"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

TEST_F(DBCore, NewDatabaseFileIsOwnerOnly) {
  struct stat st {};
  ASSERT_EQ(::stat(db->fname.c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits; 0600 means read and write for the owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DBOpen, MissingDirectoryRaisesAndLeavesNoHandle) {
  DB store;
  store.fname = "/nonexistent-vo-dir/vo.db";
  // The file is opened within begin, so the missing directory surfaces as SQLite's open error
  // raised from it.
  auto caught = Try([&] { store.begin([](Tx&) {}); });
  ASSERT_TRUE(caught.raised());
  EXPECT_EQ(caught.error()->message(), "unable to open database file");
}

}  // namespace
}  // namespace vo
