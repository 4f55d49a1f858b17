/*
 * Wraps the MariaDB Connector/C API. MysqlConnection owns a handle connected over the server's
 * Unix socket. MysqlStatement prepares SQL on that handle, binds the SqlArgs by kind, then either
 * reports the rows affected or fetches every row as text. The connection's exec and query build a
 * one-use statement for a single run. The client library is started once before the first handle,
 * and each failure raises an error with the "Error CODE (SQLSTATE): MESSAGE" text.
 */
#include "local/mysql_client.h"

#include <mysql.h>

#include <cstring>

namespace vo {
namespace {

constexpr unsigned kConnectTimeoutSeconds = 10;

std::string statement_error(MYSQL_STMT* statement) {
  return Format("Error %d (%s): %s", static_cast<int>(mysql_stmt_errno(statement)),
                std::string(mysql_stmt_sqlstate(statement)), std::string(mysql_stmt_error(statement)));
}

// The server and library initialise once per process, before the first
// connection from any thread.
void init_library() {
  // The function-local static runs the lambda once, even across threads; if it throws, the static
  // stays uninitialised and the next call tries again.
  static const bool initialised = [] {
    if (mysql_library_init(0, nullptr, nullptr) != 0) throw NewError("mysql: the client library cannot start");
    return true;
  }();
  (void)initialised;
}

}  // namespace

std::string MysqlErrorText(st_mysql* handle) {
  return Format("Error %d (%s): %s", static_cast<int>(mysql_errno(handle)), std::string(mysql_sqlstate(handle)),
                std::string(mysql_error(handle)));
}

MysqlConnection::MysqlConnection(const MysqlDsn& dsn) {
  init_library();
  handle_ = mysql_init(nullptr);
  if (!handle_) throw NewError("mysql: out of memory");
  // mysql_optionsv reads the timeout through a pointer to an unsigned int, so the constant is
  // copied into a local first.
  unsigned timeout = kConnectTimeoutSeconds;
  mysql_optionsv(handle_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // An empty password is passed as null, so the login is made without a password rather than with
  // an empty one.
  const char* password = dsn.password.empty() ? nullptr : dsn.password.c_str();
  // With host "localhost" the library uses the given socket path instead of TCP, so port 0 is not
  // used.
  if (!mysql_real_connect(handle_, "localhost", dsn.user.c_str(), password, dsn.database.c_str(), 0, dsn.socket.c_str(),
                          0)) {
    // The text is taken before mysql_close, because closing frees the handle that holds the
    // message.
    std::string text = MysqlErrorText(handle_);
    mysql_close(handle_);
    handle_ = nullptr;
    throw NewError("%s", text);
  }
}

MysqlConnection::~MysqlConnection() {
  if (handle_) mysql_close(handle_);
}

void MysqlConnection::plain(const char* sql) {
  if (mysql_real_query(handle_, sql, std::strlen(sql)) != 0) throw NewError("%s", MysqlErrorText(handle_));
}

void MysqlConnection::begin() { plain("START TRANSACTION"); }
void MysqlConnection::commit() { plain("COMMIT"); }
// The rollback's result is dropped so the call can stay noexcept.
void MysqlConnection::rollback() noexcept { (void)mysql_rollback(handle_); }

int64_t MysqlConnection::exec(const std::string& sql, const SqlArgs& args) {
  MysqlStatement statement(*this, sql);
  return statement.exec(args);
}

std::vector<MysqlRow> MysqlConnection::query(const std::string& sql, const SqlArgs& args) {
  MysqlStatement statement(*this, sql);
  return statement.query(args);
}

MysqlStatement::MysqlStatement(MysqlConnection& connection, const std::string& sql)
    : connection_(connection), sql_(sql) {
  statement_ = mysql_stmt_init(connection_.handle());
  if (!statement_) throw NewError("%s", MysqlErrorText(connection_.handle()));
  if (mysql_stmt_prepare(statement_, sql_.data(), sql_.size()) != 0) fail();
}

MysqlStatement::~MysqlStatement() {
  if (statement_) mysql_stmt_close(statement_);
}

void MysqlStatement::fail() { throw NewError("%s", statement_error(statement_)); }

void MysqlStatement::run(const SqlArgs& args) {
  // The number of "?" markers must equal the number of values. For example, "SELECT ?, ?" with one
  // value raises here, before anything is bound.
  unsigned long wanted = mysql_stmt_param_count(statement_);
  if (wanted != args.size()) {
    throw NewError("mysql: %d values for %d parameters: %s", args.size(), wanted, sql_);
  }
  // These vectors hold the values the binds point into. They are sized before the loop so no
  // pointer moves, and they live until execute has run.
  std::vector<MYSQL_BIND> binds(args.size());
  std::vector<unsigned long> lengths(args.size());
  std::vector<long long> integers(args.size());
  std::vector<double> reals(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    switch (args[i].kind()) {
      case Arg::Kind::Null: b.buffer_type = MYSQL_TYPE_NULL; break;
      case Arg::Kind::Integer:
        integers[i] = args[i].integer();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &integers[i];
        break;
      case Arg::Kind::Real:
        reals[i] = args[i].real();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &reals[i];
        break;
      case Arg::Kind::Text:
        lengths[i] = args[i].text().size();
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(args[i].text().data());
        b.buffer_length = lengths[i];
        b.length = &lengths[i];
        break;
    }
  }
  // A statement without parameters is executed without binding.
  if (!binds.empty() && mysql_stmt_bind_param(statement_, binds.data())) fail();
  if (mysql_stmt_execute(statement_) != 0) fail();
}

int64_t MysqlStatement::exec(const SqlArgs& args) {
  run(args);
  int64_t affected = static_cast<int64_t>(mysql_stmt_affected_rows(statement_));
  // Releases any result the run produced so the statement can run again.
  mysql_stmt_free_result(statement_);
  return affected;
}

std::vector<MysqlRow> MysqlStatement::query(const SqlArgs& args) {
  run(args);
  std::vector<MysqlRow> rows;
  unsigned columns = mysql_stmt_field_count(statement_);
  // A statement with no result set, such as an UPDATE, has zero columns and gives an empty list.
  if (columns == 0) return rows;
  // Each column is fetched as text: first its length, then its bytes.
  std::vector<MYSQL_BIND> binds(columns);
  std::vector<unsigned long> lengths(columns);
  std::vector<my_bool> nulls(columns);
  for (unsigned i = 0; i < columns; ++i) {
    std::memset(&binds[i], 0, sizeof binds[i]);
    // The binds have no buffer, so a fetch fills only the lengths and null flags and may report
    // MYSQL_DATA_TRUNCATED, which is accepted below.
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].length = &lengths[i];
    binds[i].is_null = &nulls[i];
  }
  if (mysql_stmt_bind_result(statement_, binds.data())) fail();
  // Buffering the whole result on the client lets fetch_column read each column of the current
  // row.
  if (mysql_stmt_store_result(statement_) != 0) fail();
  for (;;) {
    int status = mysql_stmt_fetch(statement_);
    if (status == MYSQL_NO_DATA) break;
    if (status != 0 && status != MYSQL_DATA_TRUNCATED) fail();
    MysqlRow row(columns);
    for (unsigned i = 0; i < columns; ++i) {
      // A NULL column stays std::nullopt in the row.
      if (nulls[i]) continue;
      // One byte more for the terminator the library writes after a text.
      std::string value(lengths[i] + 1, '\0');
      // An empty value needs no fetch and stays "".
      if (lengths[i] > 0) {
        MYSQL_BIND column{};
        column.buffer_type = MYSQL_TYPE_STRING;
        column.buffer = value.data();
        column.buffer_length = value.size();
        if (mysql_stmt_fetch_column(statement_, &column, i, 0) != 0) fail();
      }
      value.resize(lengths[i]);
      row[i] = std::move(value);
    }
    rows.push_back(std::move(row));
  }
  mysql_stmt_free_result(statement_);
  return rows;
}

}  // namespace vo
