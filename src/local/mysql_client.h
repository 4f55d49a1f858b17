// MysqlConnection: one connection to a MySQL or MariaDB server over its Unix
// socket (MariaDB Connector/C), with statements that take their values only as
// bound "?" parameters.
//
// Not thread-safe: one connection serves one operation on one thread; open a
// connection per operation and let it close when it goes out of scope. Every
// failure raises a WrappedError whose text is the server's or the library's:
// "Error 1146 (42S02): Table 'kamailio.x' doesn't exist".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/db.h"

struct st_mysql;
struct st_mysql_stmt;

namespace vo {

// Where to connect: a user (without a password when empty), the server's Unix
// socket and the database to use.
struct MysqlDsn {
  std::string user = "root";
  std::string password;
  std::string socket = "/var/run/mysqld/mysqld.sock";
  std::string database = "kamailio";
};

// One column value of a row: the text the server sends, none for NULL.
using MysqlValue = std::optional<std::string>;
using MysqlRow = std::vector<MysqlValue>;

class MysqlConnection;

// A prepared statement; run it as often as needed with new values.
class MysqlStatement {
 public:
  MysqlStatement(MysqlConnection& connection, const std::string& sql);
  ~MysqlStatement();
  MysqlStatement(const MysqlStatement&) = delete;
  MysqlStatement& operator=(const MysqlStatement&) = delete;

  // Runs it with `args` bound in order; returns the rows affected.
  int64_t exec(const SqlArgs& args = {});
  // Runs it with `args` and returns every row of its result.
  std::vector<MysqlRow> query(const SqlArgs& args = {});

 private:
  void run(const SqlArgs& args);
  [[noreturn]] void fail();

  MysqlConnection& connection_;
  std::string sql_;
  st_mysql_stmt* statement_ = nullptr;
};

class MysqlConnection {
 public:
  // Connects and selects the database; raises when it cannot.
  explicit MysqlConnection(const MysqlDsn& dsn);
  ~MysqlConnection();
  MysqlConnection(const MysqlConnection&) = delete;
  MysqlConnection& operator=(const MysqlConnection&) = delete;

  // One statement, prepared and run once.
  int64_t exec(const std::string& sql, const SqlArgs& args = {});
  std::vector<MysqlRow> query(const std::string& sql, const SqlArgs& args = {});

  void begin();
  void commit();
  // Never raises: a failed rollback leaves the server to end the transaction
  // when the connection closes.
  void rollback() noexcept;

  st_mysql* handle() const { return handle_; }

 private:
  // Runs a statement without values (transaction control).
  void plain(const char* sql);

  st_mysql* handle_ = nullptr;
};

// "Error CODE (SQLSTATE): MESSAGE" of the connection's last failure.
std::string MysqlErrorText(st_mysql* handle);

}  // namespace vo
