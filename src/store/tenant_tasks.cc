// The journal of tenant tasks over the table `tenant_tasks`.
#include "store/tenant_tasks.h"

#include "store/db.h"
#include "store/init.h"

namespace vo {
namespace {

// The table's name as table_exists checks it; the SQL texts spell it out themselves.
constexpr const char* kTable = "tenant_tasks";

// A table made before a column was added gets it, with its default.
void add_later_columns(Tx& tx) {
  int64_t held = 0;
  query(tx, "select count(*) from pragma_table_info('tenant_tasks') where name = 'container_held'", {},
        [&](int64_t n) { held = n; });
  // SQLite adds a not null column only with a default; every existing row then reads 0.
  if (held == 0) exec(tx, R"(alter table tenant_tasks add column "container_held" tinyint(1) not null default 0)");
  int64_t failures = 0;
  query(tx, "select count(*) from pragma_table_info('tenant_tasks') where name = 'failures'", {},
        [&](int64_t n) { failures = n; });
  if (failures == 0) exec(tx, R"(alter table tenant_tasks add column "failures" integer not null default 0)");
}

void make_table(Tx& tx) {
  exec(tx, R"(create table if not exists "tenant_tasks" (
  "uuid" varchar(255) not null primary key,
  "kind" varchar(255) not null,
  "name" varchar(255) not null,
  "new_name" varchar(255) not null default '',
  "user" varchar(255) not null default '',
  "running" tinyint(1) not null default 0,
  "api_key_name" varchar(255) not null default '',
  "container_held" tinyint(1) not null default 0,
  "failures" integer not null default 0
) WITHOUT ROWID)");
  // A table made by an older schema already exists and skips the create, so its missing columns
  // are added here.
  add_later_columns(tx);
}

}  // namespace

void RecordTenantTask(const TenantTask& t) {
  db->begin([&](Tx& tx) {
    make_table(tx);
    // The uuid is the primary key, so replace swaps out a row the tenant already has instead of
    // adding a second one.
    exec(tx,
         "replace into tenant_tasks(uuid, kind, name, new_name, user, running, api_key_name, container_held, "
         "failures) values (?,?,?,?,?,?,?,?,?)",
         {t.id, t.kind, t.name, t.new_name, t.user, t.running, t.api_key_name, t.container_held, t.failures});
  });
}

void ClearTenantTask(const std::string& id) {
  db->begin([&](Tx& tx) {
    // The check keeps the delete from failing on a database that never had the table.
    if (table_exists(tx, kTable)) exec(tx, "delete from tenant_tasks where uuid = ?", {id});
  });
}

int64_t CountTenantTaskFailure(const std::string& id) {
  int64_t count = 0;
  db->begin([&](Tx& tx) {
    if (!table_exists(tx, kTable)) return;
    // Makes sure the failures column exists before the update increments it.
    add_later_columns(tx);
    exec(tx, "update tenant_tasks set failures = failures + 1 where uuid = ?", {id});
    // When there is no row for the id, the update changes nothing, this query finds nothing and
    // count stays 0.
    query(tx, "select failures from tenant_tasks where uuid = ?", {id}, [&](int64_t n) { count = n; });
  });
  return count;
}

std::vector<TenantTask> ListTenantTasks() {
  std::vector<TenantTask> rows;
  db->begin([&](Tx& tx) {
    if (!table_exists(tx, kTable)) return;
    add_later_columns(tx);
    query(tx,
          "select uuid, kind, name, new_name, user, running, api_key_name, container_held, failures "
          "from tenant_tasks order by uuid",
          {},
          [&](std::string id, std::string kind, std::string name, std::string new_name, std::string user, bool running,
              std::string api_key_name, bool held, int64_t failures) {
            rows.push_back(TenantTask{id, kind, name, new_name, user, running, api_key_name, held, failures});
          });
  });
  return rows;
}

}  // namespace vo
