// DB: the one store object through which every subsystem reaches the SQLite
// database file, and the primitives every store operation is written on.
//
// The rule: every store operation is exactly one SQLite transaction under one
// process-wide lock that is NOT re-entrant.
//
//   - A public operation (PascalCase, a free function in namespace vo declared in
//     its family's header store/<family>.h) calls `db->begin(body)` once. Results
//     leave through variables the body writes.
//   - An internal operation (snake_case) takes the open transaction `Tx&` as its
//     first argument and never locks; the `Tx&` at the call site shows that.
//   - A body never calls a public operation: `begin` raises when it is entered
//     on a thread that is already inside a body (instead of deadlocking).
//   - In-memory caches (`DB`'s maps) are read inside bodies through `tx.db()`
//     and changed only through `tx.AfterCommit(change)`: the change runs after
//     COMMIT has succeeded, still under the lock. A body that raises or a commit
//     that fails drops its queued changes, so a cache never shows what the
//     database does not hold.
//
// How a record family file reads (store/settings.h + store/settings.cc):
//
//   // settings.h
//   std::string get_setting(Tx& tx, const std::string& name);   // internal
//   std::string GetSetting(const std::string& name);             // public
//
//   // settings.cc
//   std::string get_setting(Tx& tx, const std::string& name) {
//     std::string value;
//     query(tx, "select value from settings where name = ?", {name},
//           [&](std::string v) { value = v; });
//     return value;
//   }
//   std::string GetSetting(const std::string& name) {
//     std::string value;
//     db->begin([&](Tx& tx) { value = get_setting(tx, name); });
//     return value;
//   }
//
//   // a public operation that changes a cache:
//   void DelApiKey(const std::string& hash) {
//     db->begin([&](Tx& tx) {
//       exec(tx, "delete from api_keys where key = ?", {Secret(hash)});
//       tx.AfterCommit([&d = tx.db(), hash] { d.api_keys_by_key.erase(hash); });
//     });
//   }
//
// Statements: `exec`, `insert` and `query` bind "?" parameters from `SqlArgs` in
// order (text as text, integers as integers, floating point as reals, booleans
// as 1/0, std::nullopt/nullptr as NULL). Wrap every secret value (password, its
// hash, API key or its hash, shared secret, secret setting) in `Secret(...)`:
// the debug lines "db.exec(%s, %v)" etc. then print it as "******".
// Each statement text is prepared once and kept with the connection (the
// most recently used few hundred short texts); after each use its row
// cursor is reset and its bindings cleared, so a kept statement runs exactly
// as a freshly prepared one. A text already running (a query inside another
// query's callback) gets a statement of its own for that use.
//
// Row reading: `query`'s callback is a lambda whose parameters give the column
// types in order; its parameter count must equal the column count. Column to
// parameter conversion:
//   NULL            -> zero value (0, 0.0, "", false, std::nullopt)
//   integer         -> bool: > 0; std::optional<bool>: engaged, > 0;
//                      numbers / std::optional<number>: converted
//   real            -> numbers / std::optional<number>: converted (toward zero)
//   text or blob    -> std::string
//   blob            -> std::optional<std::string> (a text column there fails:
//                      read nullable text as std::string, NULL gives "")
//   anything else   -> raises "Unsupported type: %v" (%v: null/integer/real/
//                      text/blob). Booleans come only from integers; text never
//                      becomes a number.
//
// Errors: every failure raises a WrappedError with SQLite's own text; a query
// that cannot be run raises "<driver error>: <sql>"; so does a failure while
// stepping through rows (rows already handed to the callback stand, but the
// operation fails and rolls back).
//
// Thread-safe: yes; operations serialise on the store lock. The caches are
// touched only inside bodies, except `fqdn2`, written once at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "store/records.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vo {

class DB;
class Tx;

// A bound value that the debug lines print masked.
struct Secret {
  explicit Secret(std::string v) : value(std::move(v)) {}
  std::string value;
};

// One bound argument of a statement.
class Arg {
 public:
  enum class Kind { Null, Integer, Real, Text };

  Arg(std::nullptr_t) {}                                                      // NOLINT: implicit by design
  Arg(std::nullopt_t) {}                                                      // NOLINT
  Arg(const char* v) : kind_(Kind::Text), text_(v) {}                         // NOLINT
  Arg(std::string v) : kind_(Kind::Text), text_(std::move(v)) {}              // NOLINT
  Arg(std::string_view v) : kind_(Kind::Text), text_(v) {}                    // NOLINT
  Arg(bool v) : kind_(Kind::Integer), integer_(v ? 1 : 0), boolean_(true) {}  // NOLINT
  // clang-format off
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Arg(T v) : kind_(Kind::Integer), integer_(static_cast<int64_t>(v)) {}  // NOLINT
  // clang-format on
  // clang-format off
  template <class T>
    requires std::is_floating_point_v<T>
  Arg(T v) : kind_(Kind::Real), real_(static_cast<double>(v)) {}  // NOLINT
  // clang-format on
  template <class T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg(nullptr)) {}             // NOLINT
  Arg(Secret v) : kind_(Kind::Text), text_(std::move(v.value)), secret_(true) {}  // NOLINT

  // The same value, printed masked.
  Arg AsSecret() const {
    Arg a = *this;
    a.secret_ = true;
    return a;
  }

  Kind kind() const { return kind_; }
  int64_t integer() const { return integer_; }
  double real() const { return real_; }
  const std::string& text() const { return text_; }
  bool secret() const { return secret_; }
  bool boolean() const { return boolean_; }

 private:
  Kind kind_ = Kind::Null;
  int64_t integer_ = 0;
  double real_ = 0;
  std::string text_;
  bool secret_ = false;
  bool boolean_ = false;  // printed as true/false
};

using SqlArgs = std::vector<Arg>;

// The debug form of an argument list: "[a b c]", each secret as "******".
std::string ArgsText(const SqlArgs& args);

// One stored value as SQLite hands it over.
struct StoredValue {
  enum class Kind { Null, Integer, Real, Text, Blob };
  Kind kind = Kind::Null;
  int64_t integer = 0;
  double real = 0;
  std::string bytes;  // text or blob
};

// "null", "integer", "real", "text", "blob".
const char* KindName(StoredValue::Kind kind);

// The open transaction of one `begin`. Only `begin` makes one.
class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  DB& db() const { return db_; }
  sqlite3* handle() const { return handle_; }
  // Queues a cache change; runs in queue order after COMMIT succeeded.
  void AfterCommit(std::function<void()> change) { after_commit_.push_back(std::move(change)); }

 private:
  friend class DB;
  Tx(DB& db, sqlite3* handle) : db_(db), handle_(handle) {}
  DB& db_;
  sqlite3* handle_;
  std::vector<std::function<void()>> after_commit_;
};

class DB {
 public:
  DB();
  ~DB();  // closes the handle (the process-wide object is never destroyed)
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Runs body(tx) as one transaction under the store lock: BEGIN, body, COMMIT,
  // then the queued cache changes. ROLLBACK when the body or the commit raised;
  // the exception goes on to the caller. The lock is released on every path.
  // Raises when called from inside a body on this thread.
  void begin(const std::function<void(Tx&)>& body);

  // The handle, opened on first use (callers hold the lock). A missing file is
  // created empty with mode 0600.
  sqlite3* connect();

  // The store lock, the handle and the handle's prepared statements, kept by
  // their text and reused by the statement functions below (db.cc).
  struct Core;
  Core& core() { return *core_; }

  // Path of the database file; set before the first operation.
  std::string fname;
  // Directory of the initial password file and the administration key.
  std::string state_dir = "/var/lib/vo-didize";

  // Schema patches by number; filled by the constructor.
  std::map<int64_t, std::function<void(Tx&)>> patches;

  // Caches, touched only inside bodies (changes through Tx::AfterCommit).
  std::map<std::string, Session> sessions;
  // No session in `sessions` was last accessed before this moment (kept by
  // the sessions layer, so that a pruning that has nothing to remove need not
  // walk the map).
  std::chrono::system_clock::time_point sessions_accessed_bound = std::chrono::system_clock::time_point::max();
  // The sessions of each API key (by key name) as (created, identifier), and
  // whether a bound of the sessions layer was hit and recorded (kept by it).
  std::map<std::string, std::set<std::pair<std::chrono::system_clock::time_point, std::string>>> sessions_of_key;
  std::set<std::string> session_key_bound_noted;
  bool session_bound_noted = false;
  // The three user maps share their records.
  std::map<std::string, std::shared_ptr<User>> users_by_id;
  std::map<std::string, std::shared_ptr<User>> users_by_username;
  std::map<std::string, std::shared_ptr<User>> users_by_displayname;
  std::map<std::string, ApiKey> api_keys_by_key;  // by key hash
  std::vector<RadiusServer> radius_servers;       // in stored order
  // The second host domain: written once inside the start-up transaction,
  // read without the lock afterwards (`Fqdn2()`).
  std::string fqdn2;

 private:
  void do_transaction(Tx& tx, const std::function<void(Tx&)>& body);

  std::unique_ptr<Core> core_;
};

// The process-wide store (tests point it at their own DB).
extern DB* db;

// ---- statements (inside a body) ----

// Executes one statement; raises SQLite's error text.
void exec(Tx& tx, std::string_view sql, const SqlArgs& args = {});
// As exec; returns (last inserted row id, rows affected).
std::pair<int64_t, int64_t> insert(Tx& tx, std::string_view sql, const SqlArgs& args = {});

// A running query's rows; finalised when it goes out of scope.
class Rows {
 public:
  Rows(Tx& tx, std::string_view sql, const SqlArgs& args);  // raises "%v: %s"
  ~Rows();
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  // Steps to the next row; false at the end; raises "%v: %s" on failure.
  bool Next();
  int ColumnCount() const;
  StoredValue Column(int i) const;

 private:
  Tx& tx_;
  std::string sql_;
  sqlite3_stmt* statement_ = nullptr;
};

// ---- the row reader ----

namespace store_detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
  using type = T;
};
template <class T>
inline constexpr bool is_number_v = (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T>;

template <class T>
T from_integer(int64_t v) {
  return static_cast<T>(v);
}
template <class T>
T from_real(double v) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else {
    using I = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type;
    // Toward zero, clamped where the type ends (NaN reads as 0).
    if (!(v == v)) return static_cast<T>(0);
    if (v <= static_cast<double>(std::numeric_limits<I>::min())) return static_cast<T>(std::numeric_limits<I>::min());
    if (v >= static_cast<double>(std::numeric_limits<I>::max())) return static_cast<T>(std::numeric_limits<I>::max());
    return static_cast<T>(static_cast<I>(v));
  }
}
}  // namespace store_detail

// The per-column scan target: converts one stored value to T (table above).
template <class T>
struct scanner {
  T value{};

  Error Scan(const StoredValue& v) {
    using K = StoredValue::Kind;
    if (v.kind == K::Null) {
      value = T{};
      return std::nullopt;
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (v.kind == K::Integer) {
        value = v.integer > 0;
        return std::nullopt;
      }
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (v.kind == K::Text || v.kind == K::Blob) {
        value = v.bytes;
        return std::nullopt;
      }
    } else if constexpr (store_detail::is_number_v<T>) {
      if (v.kind == K::Integer) {
        value = store_detail::from_integer<T>(v.integer);
        return std::nullopt;
      }
      if (v.kind == K::Real) {
        value = store_detail::from_real<T>(v.real);
        return std::nullopt;
      }
    } else if constexpr (store_detail::is_optional<T>::value) {
      using U = typename store_detail::is_optional<T>::type;
      if constexpr (std::is_same_v<U, bool>) {
        if (v.kind == K::Integer) {
          value = v.integer > 0;
          return std::nullopt;
        }
      } else if constexpr (std::is_same_v<U, std::string>) {
        if (v.kind == K::Blob) {
          value = v.bytes;
          return std::nullopt;
        }
      } else if constexpr (store_detail::is_number_v<U>) {
        if (v.kind == K::Integer) {
          value = store_detail::from_integer<U>(v.integer);
          return std::nullopt;
        }
        if (v.kind == K::Real) {
          value = store_detail::from_real<U>(v.real);
          return std::nullopt;
        }
      } else {
        static_assert(sizeof(U) == 0, "unsupported optional column type");
      }
    } else {
      static_assert(sizeof(T) == 0, "unsupported column type");
    }
    return NewError("Unsupported type: %v", KindName(v.kind));
  }
};

namespace store_detail {
template <class F>
struct callback_traits : callback_traits<decltype(&F::operator())> {};
template <class C, class R, class... P>
struct callback_traits<R (C::*)(P...) const> {
  using params = std::tuple<std::decay_t<P>...>;
};
template <class C, class R, class... P>
struct callback_traits<R (C::*)(P...)> {
  using params = std::tuple<std::decay_t<P>...>;
};
template <class R, class... P>
struct callback_traits<R (*)(P...)> {
  using params = std::tuple<std::decay_t<P>...>;
};

template <class Tuple, size_t... I>
Tuple scan_row(const Rows& rows, std::index_sequence<I...>) {
  Tuple values;
  Error error;
  // Left to right; the first failure stops the row.
  (void)((
             error =
                 [&] {
                   scanner<std::tuple_element_t<I, Tuple>> s;
                   Error e = s.Scan(rows.Column(static_cast<int>(I)));
                   if (!e) std::get<I>(values) = std::move(s.value);
                   return e;
                 }(),
             !error) &&
         ...);
  if (error) throw NewError("%s", error->message());
  return values;
}
}  // namespace store_detail

// Reads the current row into one scanner per callback parameter and calls the
// callback with the converted values; raises on a wrong column count or a
// failed conversion.
template <class F>
void fetch_row(F& callback, const Rows& rows) {
  using Params = typename store_detail::callback_traits<std::decay_t<F>>::params;
  constexpr size_t n = std::tuple_size_v<Params>;
  if (rows.ColumnCount() != static_cast<int>(n))
    throw NewError("expected %d destination arguments in Scan, not %d", rows.ColumnCount(), n);
  std::apply(callback, store_detail::scan_row<Params>(rows, std::make_index_sequence<n>{}));
}

// Runs a query and calls `callback` once per row, in the order returned.
template <class F>
void query(Tx& tx, std::string_view sql, const SqlArgs& args, F&& callback) {
  Rows rows(tx, sql, args);
  while (rows.Next()) fetch_row(callback, rows);
}

}  // namespace vo
