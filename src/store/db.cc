#include "store/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <unordered_map>

#include "core/log.h"
#include "core/spin.h"

namespace vo {

void register_patches(std::map<int64_t, std::function<void(Tx&)>>& patches);  // patches.cc

DB* db = new DB;

namespace {

// The transaction whose body runs on this thread, if any: a public operation
// started from inside a body would wait for its own lock forever.
thread_local const Tx* active_tx = nullptr;

class BodyScope {
 public:
  explicit BodyScope(const Tx& tx) { active_tx = &tx; }
  ~BodyScope() { active_tx = nullptr; }
  BodyScope(const BodyScope&) = delete;
  BodyScope& operator=(const BodyScope&) = delete;
};

constexpr const char* kMask = "******";

std::string arg_text(const Arg& a) {
  if (a.secret()) return kMask;
  switch (a.kind()) {
    case Arg::Kind::Null: return "<nil>";
    case Arg::Kind::Integer: return a.boolean() ? ToText(a.integer() != 0) : ToText(a.integer());
    case Arg::Kind::Real: return ToText(a.real());
    case Arg::Kind::Text: return a.text();
  }
  return "";
}

std::string errmsg(sqlite3* h) { return h ? sqlite3_errmsg(h) : "out of memory"; }

// Binds args to the statement's "?" parameters in order; SQLite's code.
int bind_args(sqlite3_stmt* st, const SqlArgs& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const Arg& a = args[i];
    int n = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    switch (a.kind()) {
      case Arg::Kind::Null: rc = sqlite3_bind_null(st, n); break;
      case Arg::Kind::Integer: rc = sqlite3_bind_int64(st, n, a.integer()); break;
      case Arg::Kind::Real: rc = sqlite3_bind_double(st, n, a.real()); break;
      case Arg::Kind::Text:
        rc = sqlite3_bind_text(st, n, a.text().data(), static_cast<int>(a.text().size()), SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// The kept statements by text. A text is kept when it is short (a long one is
// a generated multi-row statement, seldom run twice with the same shape);
// when the cache is full the statement used longest ago and not in use is
// finalised to make room.
class Statements {
 public:
  Statements() = default;
  ~Statements() { clear(); }
  Statements(const Statements&) = delete;
  Statements& operator=(const Statements&) = delete;

  // A statement of `sql` ready to bind, or null when the text holds none;
  // SQLite's code of a failed preparation in `rc`.
  sqlite3_stmt* take(sqlite3* h, std::string_view sql, int& rc) {
    rc = SQLITE_OK;
    ++clock_;
    auto it = kept_.find(sql);
    if (it != kept_.end() && !it->second.busy) {
      it->second.busy = true;
      it->second.used = clock_;
      return it->second.st;
    }
    bool keep = it == kept_.end() && sql.size() <= kMaxKeptText && make_room();
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v3(h, sql.data(), static_cast<int>(sql.size()), keep ? SQLITE_PREPARE_PERSISTENT : 0, &st,
                            nullptr);
    if (rc != SQLITE_OK || !st) {
      sqlite3_finalize(st);
      return nullptr;
    }
    if (keep) kept_.emplace(std::string(sql), Entry{st, true, clock_});
    return st;
  }

  // Ends one use of a statement `take` returned for `sql`.
  void give_back(std::string_view sql, sqlite3_stmt* st) {
    if (!st) return;
    auto it = kept_.find(sql);
    if (it == kept_.end() || it->second.st != st) {
      sqlite3_finalize(st);
      return;
    }
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    it->second.busy = false;
  }

  void clear() {
    for (auto& [sql, entry] : kept_) sqlite3_finalize(entry.st);
    kept_.clear();
  }

 private:
  static constexpr size_t kMaxKept = 256;
  static constexpr size_t kMaxKeptText = 4096;

  struct Entry {
    sqlite3_stmt* st;
    bool busy;
    uint64_t used;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // False when every kept statement is in use.
  bool make_room() {
    if (kept_.size() < kMaxKept) return true;
    auto oldest = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (!it->second.busy && (oldest == kept_.end() || it->second.used < oldest->second.used)) oldest = it;
    }
    if (oldest == kept_.end()) return false;
    sqlite3_finalize(oldest->second.st);
    kept_.erase(oldest);
    return true;
  }

  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> kept_;
  uint64_t clock_ = 0;
};

// The store lock. A thread that finds it held spins for a moment before it
// sleeps: an operation holds the lock for tens of microseconds, and a sleeping
// waiter is woken by the kernel only after the holder has let go, so the lock
// would stand idle for the length of a wake-up at every hand-over between
// threads that each run one operation (the hub's workers). At most four
// threads spin at a time (one for every two cores); the others sleep at once.
class StoreLock {
 public:
  void lock() {
    if (mutex_.try_lock() || SpinUntil(spinners_, max_spinners_, kSpin, [this] {
          return !held_.load(std::memory_order_relaxed) && mutex_.try_lock();
        })) {
      return held();
    }
    mutex_.lock();
    held();
  }
  void unlock() {
    held_.store(false, std::memory_order_relaxed);
    mutex_.unlock();
  }

 private:
  // Four at most, one for every two cores.
  const int max_spinners_ = SpinnersFor(2, 4);
  static constexpr std::chrono::microseconds kSpin{100};

  void held() { held_.store(true, std::memory_order_relaxed); }

  std::mutex mutex_;
  std::atomic<bool> held_{false};  // a hint for the spinners only
  std::atomic<int> spinners_{0};
};

}  // namespace

struct DB::Core {
  StoreLock lock;
  sqlite3* connection = nullptr;
  Statements statements;
};

namespace {

// One use of a statement from the connection's kept statements: `st` (null
// when the text holds none or could not be prepared, SQLite's code in `rc`).
struct Statement {
  Statement(DB::Core& owner, sqlite3* h, std::string_view text)
      : core(owner), sql(text), st(owner.statements.take(h, text, rc)) {}
  Statement(Tx& tx, std::string_view text) : Statement(tx.db().core(), tx.handle(), text) {}
  ~Statement() { core.statements.give_back(sql, st); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  DB::Core& core;
  std::string_view sql;
  int rc = SQLITE_OK;
  sqlite3_stmt* const st;
};

// BEGIN, COMMIT or ROLLBACK; raises SQLite's text.
void run_control(DB::Core& core, sqlite3* h, const char* sql) {
  Statement s(core, h, sql);
  if (s.rc != SQLITE_OK || !s.st) throw NewError("%s", errmsg(h));
  int rc = sqlite3_step(s.st);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw NewError("%s", errmsg(h));
}

// exec and insert: prepare, bind, step to the end; raises SQLite's text.
void run_statement(Tx& tx, std::string_view sql, const SqlArgs& args) {
  sqlite3* h = tx.handle();
  Statement s(tx, sql);
  if (s.rc != SQLITE_OK) throw NewError("%s", errmsg(h));
  if (!s.st) return;  // no statement in the text
  if (bind_args(s.st, args) != SQLITE_OK) throw NewError("%s", errmsg(h));
  for (;;) {
    int rc = sqlite3_step(s.st);
    if (rc == SQLITE_DONE) return;
    if (rc != SQLITE_ROW) throw NewError("%s", errmsg(h));
  }
}

}  // namespace

std::string ArgsText(const SqlArgs& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += arg_text(args[i]);
  }
  return out + "]";
}

const char* KindName(StoredValue::Kind kind) {
  switch (kind) {
    case StoredValue::Kind::Null: return "null";
    case StoredValue::Kind::Integer: return "integer";
    case StoredValue::Kind::Real: return "real";
    case StoredValue::Kind::Text: return "text";
    case StoredValue::Kind::Blob: return "blob";
  }
  return "unknown";
}

DB::DB() : core_(std::make_unique<Core>()) { register_patches(patches); }

DB::~DB() {
  core_->statements.clear();
  if (core_->connection) sqlite3_close_v2(core_->connection);
}

sqlite3* DB::connect() {
  if (core_->connection) return core_->connection;
  if (fname.empty()) throw NewError("database file name is not set");
  // SQLite would create a missing file with mode 0644; the file holds password
  // hashes and shared secrets, so it is made here first, owner only. A failure
  // (a missing directory, say) is left for SQLite to report.
  int fd = ::open(fname.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  sqlite3* h = nullptr;
  int rc =
      sqlite3_open_v2(fname.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = errmsg(h);
    sqlite3_close_v2(h);
    throw NewError("%s", message);
  }
  for (const char* pragma :
       {"PRAGMA busy_timeout = 5000", "PRAGMA locking_mode = NORMAL", "PRAGMA synchronous = NORMAL"}) {
    if (sqlite3_exec(h, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::string message = errmsg(h);
      sqlite3_close_v2(h);
      throw NewError("%s", message);
    }
  }
  core_->connection = h;
  return h;
}

void DB::begin(const std::function<void(Tx&)>& body) {
  if (active_tx) throw NewError("store operation started inside another store operation's transaction");
  std::lock_guard<StoreLock> lock(core_->lock);
  sqlite3* h = connect();
  run_control(*core_, h, "BEGIN");
  Tx tx(*this, h);
  do_transaction(tx, body);
  BodyScope scope(tx);
  for (auto& change : tx.after_commit_) change();
}

void DB::do_transaction(Tx& tx, const std::function<void(Tx&)>& body) {
  try {
    {
      BodyScope scope(tx);
      body(tx);
    }
    run_control(*core_, tx.handle(), "COMMIT");
  } catch (...) {
    // The outcome does not matter: a failed commit may have rolled back already.
    try {
      run_control(*core_, tx.handle(), "ROLLBACK");
    } catch (...) {
    }
    throw;
  }
}

void exec(Tx& tx, std::string_view sql, const SqlArgs& args) {
  log::Debug("db.exec(%s, %s)", sql, [&] { return ArgsText(args); });
  run_statement(tx, sql, args);
}

std::pair<int64_t, int64_t> insert(Tx& tx, std::string_view sql, const SqlArgs& args) {
  log::Debug("db.insert(%s, %s)", sql, [&] { return ArgsText(args); });
  run_statement(tx, sql, args);
  return {sqlite3_last_insert_rowid(tx.handle()), sqlite3_changes64(tx.handle())};
}

Rows::Rows(Tx& tx, std::string_view sql, const SqlArgs& args) : tx_(tx), sql_(sql) {
  log::Debug("db.query(%s, %s)", sql, [&] { return ArgsText(args); });
  sqlite3* h = tx.handle();
  int rc = SQLITE_OK;
  statement_ = tx.db().core().statements.take(h, sql_, rc);
  if (rc != SQLITE_OK || !statement_ || bind_args(statement_, args) != SQLITE_OK) {
    std::string message = statement_ || sqlite3_errcode(h) != SQLITE_OK ? errmsg(h) : "no statement";
    tx.db().core().statements.give_back(sql_, statement_);
    statement_ = nullptr;
    throw NewError("%v: %s", message, sql_);
  }
}

Rows::~Rows() { tx_.db().core().statements.give_back(sql_, statement_); }

bool Rows::Next() {
  int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw NewError("%v: %s", errmsg(tx_.handle()), sql_);
}

// Read after Next: a kept statement learns of a changed table at its first
// step, when SQLite prepares it again.
int Rows::ColumnCount() const { return sqlite3_column_count(statement_); }

StoredValue Rows::Column(int i) const {
  StoredValue v;
  switch (sqlite3_column_type(statement_, i)) {
    case SQLITE_INTEGER:
      v.kind = StoredValue::Kind::Integer;
      v.integer = sqlite3_column_int64(statement_, i);
      break;
    case SQLITE_FLOAT:
      v.kind = StoredValue::Kind::Real;
      v.real = sqlite3_column_double(statement_, i);
      break;
    case SQLITE_TEXT: {
      v.kind = StoredValue::Kind::Text;
      const unsigned char* p = sqlite3_column_text(statement_, i);
      if (p) v.bytes.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(statement_, i)));
      break;
    }
    case SQLITE_BLOB: {
      v.kind = StoredValue::Kind::Blob;
      const void* p = sqlite3_column_blob(statement_, i);
      int n = sqlite3_column_bytes(statement_, i);
      if (p && n > 0) v.bytes.assign(static_cast<const char*>(p), static_cast<size_t>(n));
      break;
    }
    default: break;
  }
  return v;
}

}  // namespace vo
