// A fresh store on a real SQLite file in a private temporary directory, made
// the process-wide one for the test's duration; optionally with the host's
// file system and Apache replaced by fakes.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kit/fakes.h"
#include "kit/swap.h"
#include "store/db.h"

namespace vo::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vo-store-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    store = std::make_unique<DB>();
    store->fname = dir / "vo.db";
    store->state_dir = dir.path();
    db_swap_.emplace(db, store.get());
  }
  void TearDown() override { db_swap_.reset(); }

  // One statement outside the store's API, on its own connection.
  int64_t count(const std::string& sql) {
    int64_t n = -1;
    db->begin([&](Tx& tx) { query(tx, sql, {}, [&](int64_t v) { n = v; }); });
    return n;
  }

  TempDir dir;
  std::unique_ptr<DB> store;

 private:
  std::optional<ScopedSwap<DB*>> db_swap_;
};

// The same store with the process-wide FS and Apache pointing at fakes; the
// store is not started.
class FakeHostStoreTest : public StoreTest {
 protected:
  Installed<FakeFS, FS> fake_fs{fs};
  Installed<FakeApache, Apache> fake_apache{apache};
};

}  // namespace vo::testing
