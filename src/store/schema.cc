// The schema and seed rows of a new database, the initial password file and
// the administration key.
#include <algorithm>

#include "core/text.h"
#include "host/fs.h"
#include "store/init.h"
#include "store/settings.h"

namespace vo {
namespace {

// The thirteen tables and two indexes of a new database, in order. Later
// tables and columns come from the patches.
constexpr const char* kSchema = R"sql(
create table "containers" (
  "uuid" varchar(255) not null primary key,
  "name" varchar(255) not null unique,
  "system_name" varchar(255) not null default '',
  "serial" varchar(255) not null default '',
  "status" varchar(255) not null default '',
  "version" varchar(255) not null default '',
  "extensions" integer not null default 0,
  "ip4_address" varchar(255) not null default '',
  "owner" varchar(255) not null default '',
  "resource_plan" varchar(255) not null default '',
  "cpu" float not null default 0.0,
  "memory" float not null default 0.0,
  "diskspace" float not null default 0.0
) WITHOUT ROWID;
create table "container_details" (
  "uuid" varchar(255) not null primary key,
  "company_name" varchar(255),
  "contact_name" varchar(255),
  "phone" varchar(255),
  "address" varchar(255),
  "email" varchar(255),
  "notes" text
) WITHOUT ROWID;
create table "events" (
  "id" integer not null primary key,
  "type" string not null,
  "timestamp" integer not null,
  "data" varchar(255) not null,
  "user" varchar(255) not null,
  "remote_address" varchar(255) not null
);
create table "network_mappings" (
  "container" varchar(255) not null,
  "external_port" integer not null unique,
  "internal_port" integer not null
);
create table "settings" (
  "name" varchar(255) not null primary key,
  "value" varchar(255) not null
) WITHOUT ROWID;
create table "users" (
  "uuid" varchar(255) not null primary key,
  "username" varchar(255) not null unique,
  "password" char(128) not null,
  "last_login" integer,
  "email" varchar(255) not null default '',
  "is_system_owner" tinyint(1) not null default 0,
  "company_name" varchar(255),
  "contact_name" varchar(255),
  "phone" varchar(255),
  "address" varchar(255),
  "notes" text,
  "displayname" varchar(255)
) WITHOUT ROWID;
create table "host_services" (
  "id" integer not null primary key,
  "description" varchar(255) not null,
  "address" varchar(255) not null,
  "ssh" tinyint(1) not null default 0,
  "http" tinyint(1) not null default 0,
  "https" tinyint(1) not null default 0
);
create table "whitelist_services" (
  "uuid" varchar(255) not null primary key,
  "name" varchar(255) not null,
  "internal_port" integer not null,
  "builtin" tinyint(1) not null default 0,
  "container" varchar(255) not null default ''
) WITHOUT ROWID;
create table "container_whitelists" (
  "uuid" varchar(255) not null primary key,
  "container" varchar(255) not null,
  "description" varchar(255) not null,
  "address" varchar(255) not null
) WITHOUT ROWID;
create table "whitelist_service_mappings" (
  "whitelist" varchar(255) not null,
  "service" varchar(255) not null
);
create table "did_routing" (
  "uuid" varchar(255) not null,
  "pattern" varchar(255) not null
);
create table "resource_limits" (
  "cpu" float not null,
  "diskspace" float not null,
  "uuid" varchar(255) not null primary key,
  "name" varchar(255) not null,
  "description" varchar(255),
  "memory_type" varchar(255),
  "memory" float not null
) WITHOUT ROWID;
create table "container_apps" (
  "container" varchar(255) not null,
  "name" varchar(255) not null,
  "usage" integer not null default 0,
  "max" integer not null default 0,
  "status" tinyint(1) not null default 0,
  primary key ("container", "name")
);
create index "events_type" on "events" ("type");
create unique index "containers_name" on "containers" ("name");
)sql";

// Initializers below give cpu, then diskspace, then memory: "S" is 0.8 cores, 4 GB of disk and
// 0.75 GB of memory.
struct Plan {
  const char* name;
  const char* description;
  double cpu, diskspace, memory;
};

}  // namespace

bool table_exists(Tx& tx, const std::string& name) {
  bool found = false;
  // tbl_name also matches the table's own indexes; entries whose sql is NULL fail the test,
  // because comparing NULL yields NULL.
  query(tx, "select 1 from sqlite_master where tbl_name = ? and sql != ''", {name}, [&](int64_t) { found = true; });
  return found;
}

void initialize_database(Tx& tx) {
  // Splitting on ';' works because the schema text has no ';' inside a string or name.
  std::string schema = TrimSpace(kSchema);
  // "<=" lets a last piece with no ';' be run. With a trailing ';' the final piece is empty and is
  // skipped, and start then passes the size, which ends the loop.
  for (size_t start = 0; start <= schema.size();) {
    size_t end = schema.find(';', start);
    if (end == std::string::npos) end = schema.size();
    std::string statement = TrimSpace(std::string_view(schema).substr(start, end - start));
    if (!statement.empty()) exec(tx, statement);
    start = end + 1;
  }

  // The percentages are stored as text such as "100.0", the form parse_percentage and
  // get_float_setting accept.
  for (auto [name, value] : {std::pair{"cpu_overprovision", "100.0"}, std::pair{"memory_overprovision", "100.0"},
                             std::pair{"session_timeout", "30"}, std::pair{"version", "100"}}) {
    exec(tx, "insert into settings(name, value) values (?, ?)", {name, value});
  }

  // The plain password only reaches the init_password file; the row stores its hash, bound as a
  // secret.
  std::string password = Util::GeneratePassword(16);
  exec(tx,
       "insert into users(uuid, username, displayname, password, last_login, is_system_owner) "
       "values (?, ?, ?, ?, ?, ?)",
       {Util::CreateUUID(), "admin", "admin", Secret(Util::PasswordHash(password)), 0, 1});

  for (auto [name, port] :
       {std::pair{"SIP", 5060}, std::pair{"Web", 0}, std::pair{"SSH", 22}, std::pair{"AMI", 5038}}) {
    // Each built-in service gets a fresh uuid and builtin = 1; its container column keeps the
    // default ''.
    exec(tx, "insert into whitelist_services(uuid, name, internal_port, builtin) values (?, ?, ?, ?)",
         {Util::CreateUUID(), name, port, 1});
  }

  for (const Plan& p : {Plan{"S", "Up to 10 Extensions", 0.8, 4, 0.75}, Plan{"M", "Up to 30 Extensions", 1, 4, 0.75},
                        Plan{"L", "Up to 50 Extensions", 2, 5, 1}}) {
    exec(tx,
         "insert into resource_limits(uuid, name, description, memory_type, cpu, diskspace, memory) "
         "values (?, ?, ?, ?, ?, ?, ?)",
         {Util::CreateUUID(), p.name, p.description, "hard", p.cpu, p.diskspace, p.memory});
  }

  // The files are written after every insert, but outside the database, so a later rollback leaves
  // init_password and admin.key on disk.
  if (!fs) throw NewError("no file system adapter");
  // Mode 0600 restricts the file to its owner; the password ends with a newline.
  fs->WriteFile(tx.db().state_dir + "/init_password", password + "\n", 0600);

  ensure_admin_key(tx.db().state_dir + "/admin.key");
}

// Uses the global db's state_dir; initialize_database builds the same path from tx.db().
std::string AdminKeyPath() { return db->state_dir + "/admin.key"; }

void ensure_admin_key(const std::string& path) {
  // Whatever is already there (a key made by an earlier start whose
  // transaction was rolled back, or by the administrator, or a damaged file)
  // is never replaced. Start-up reads it afterwards; a damaged one leaves the
  // server without the administration proof, not without its other duties.
  if (!fs) throw NewError("no file system adapter");
  // As many random bytes as AdminKey holds; ReadAdminKey's message gives that size as 32.
  Bytes key = Util::RandomBytes(AdminKey().size());
  Error e = fs->CreateFile(path, std::string(key.begin(), key.end()), 0600);
  // An "already exists" error is ignored, following the rule above; any other error is rethrown.
  if (e && !IsExist(e)) throw *e;
}

AdminKey ReadAdminKey(const std::string& path) {
  if (!fs) throw NewError("no file system adapter");
  // Value-initialized, so the key is zero-filled until the copy below.
  AdminKey key{};
  std::string data = fs->ReadRegularFile(path, key.size());
  // Data of any size other than the key's is refused; nothing is padded.
  if (data.size() != key.size()) throw NewError("%s is not an administration key (32 bytes)", path);
  std::copy(data.begin(), data.end(), key.begin());
  return key;
}

}  // namespace vo
