#include "store/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>

#include "core/log.h"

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
    case Arg::Kind::Null:
      return "<nil>";
    case Arg::Kind::Integer:
      return a.boolean() ? ToText(a.integer() != 0) : ToText(a.integer());
    case Arg::Kind::Real:
      return ToText(a.real());
    case Arg::Kind::Text:
      return a.text();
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
      case Arg::Kind::Null:
        rc = sqlite3_bind_null(st, n);
        break;
      case Arg::Kind::Integer:
        rc = sqlite3_bind_int64(st, n, a.integer());
        break;
      case Arg::Kind::Real:
        rc = sqlite3_bind_double(st, n, a.real());
        break;
      case Arg::Kind::Text:
        rc = sqlite3_bind_text(st, n, a.text().data(), static_cast<int>(a.text().size()), SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

class Statement {
 public:
  ~Statement() { sqlite3_finalize(st); }
  sqlite3_stmt* st = nullptr;
};

// exec and insert: prepare, bind, step to the end; raises SQLite's text.
void run_statement(Tx& tx, std::string_view sql, const SqlArgs& args) {
  sqlite3* h = tx.handle();
  Statement s;
  if (sqlite3_prepare_v2(h, sql.data(), static_cast<int>(sql.size()), &s.st, nullptr) != SQLITE_OK)
    throw NewError("%s", errmsg(h));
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
    case StoredValue::Kind::Null:
      return "null";
    case StoredValue::Kind::Integer:
      return "integer";
    case StoredValue::Kind::Real:
      return "real";
    case StoredValue::Kind::Text:
      return "text";
    case StoredValue::Kind::Blob:
      return "blob";
  }
  return "unknown";
}

DB::DB() { register_patches(patches); }

DB::~DB() {
  if (connection_) sqlite3_close_v2(connection_);
}

sqlite3* DB::connect() {
  if (connection_) return connection_;
  if (fname.empty()) throw NewError("database file name is not set");
  // SQLite would create a missing file with mode 0644; the file holds password
  // hashes and shared secrets, so it is made here first, owner only. A failure
  // (a missing directory, say) is left for SQLite to report.
  int fd = ::open(fname.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(fname.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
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
  connection_ = h;
  return h;
}

void DB::begin(const std::function<void(Tx&)>& body) {
  if (active_tx) throw NewError("store operation started inside another store operation's transaction");
  std::lock_guard<std::mutex> lock(mutex_);
  sqlite3* h = connect();
  if (sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) throw NewError("%s", errmsg(h));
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
    if (sqlite3_exec(tx.handle(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      throw NewError("%s", errmsg(tx.handle()));
  } catch (...) {
    // The outcome does not matter: a failed commit may have rolled back already.
    sqlite3_exec(tx.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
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
  if (sqlite3_prepare_v2(h, sql_.data(), static_cast<int>(sql_.size()), &statement_, nullptr) != SQLITE_OK ||
      !statement_ || bind_args(statement_, args) != SQLITE_OK) {
    std::string message = statement_ || sqlite3_errcode(h) != SQLITE_OK ? errmsg(h) : "no statement";
    sqlite3_finalize(statement_);
    statement_ = nullptr;
    throw NewError("%v: %s", message, sql_);
  }
}

Rows::~Rows() { sqlite3_finalize(statement_); }

bool Rows::Next() {
  int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw NewError("%v: %s", errmsg(tx_.handle()), sql_);
}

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
    default:
      break;
  }
  return v;
}

}  // namespace vo
