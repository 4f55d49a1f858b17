// The numbered schema patches that bring an older database up to date, and
// the loop that runs them. The setting "version" holds the number of the next
// patch to run.
#include <nlohmann/json.hpp>
#include <set>

#include "core/log.h"
#include "store/api_keys.h"
#include "store/init.h"
#include "store/settings.h"

namespace vo {
namespace {

void patch_add_app_max(Tx& tx) {
  exec(tx, R"(drop table if exists "new_container_apps")");
  exec(tx, R"(create table "new_container_apps" (
  "container" varchar(255) not null,
  "name" varchar(255) not null,
  "usage" integer not null default 0,
  "max" integer not null default 0,
  "status" tinyint(1) not null default 0,
  primary key ("container", "name")
))");
  exec(tx, R"(insert or ignore into "new_container_apps" ("container", "name", "usage", "max", "status") )"
           R"(select "container", "name", "usage", 0, "status" from "container_apps")");
  exec(tx, R"(drop table "container_apps")");
  exec(tx, R"(alter table "new_container_apps" rename to "container_apps")");
}

void patch_shift_app_max(Tx& tx) { exec(tx, R"(update "container_apps" set "max" = "max" - 1 where "max" = 0)"); }

void patch_drop_sessions(Tx& tx) { exec(tx, R"(drop table if exists "sessions")"); }

// events.user held user identifiers; it holds user names from here on. Removed
// resellers are named by their "reseller-removed" events.
void patch_events_name_users(Tx& tx) {
  std::map<std::string, std::string> names;
  query(tx, R"(select "data" from "events" where "type" = ?)", {"reseller-removed"}, [&](std::string data) {
    nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
    if (j.is_discarded()) throw NewError("invalid JSON in a reseller-removed event: %q", data);
    if (j.is_null()) return;
    if (!j.is_object()) throw NewError("a reseller-removed event's data is not an object: %q", data);
    auto text = [&](const char* key) -> std::string {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return "";
      if (!it->is_string()) throw NewError("a reseller-removed event's %s is not a text: %q", key, data);
      return it->get<std::string>();
    };
    std::string id = text("uuid");
    std::string name = text("name");
    if (!id.empty()) names[id] = name;
  });
  query(tx, R"(select "uuid", "username" from "users")", {},
        [&](std::string id, std::string username) { names[id] = username; });

  std::vector<std::pair<int64_t, std::string>> renames;
  query(tx, R"(select "id", "user" from "events")", {}, [&](int64_t id, std::string user) {
    auto it = names.find(user);
    if (it != names.end() && !it->second.empty()) renames.emplace_back(id, it->second);
  });
  for (const auto& [id, name] : renames) exec(tx, R"(update "events" set "user" = ? where "id" = ?)", {name, id});
}

void patch_add_radius_servers(Tx& tx) {
  exec(tx, R"(create table "radius_servers" (
  "id" integer not null,
  "name" varchar(255) not null,
  "address" varchar(255) not null,
  "shared_secret" varchar(255) not null,
  "authentication" varchar(255) not null,
  primary key ("id")
))");
  exec(tx, R"(create table "radius_vsas" (
  "server_id" integer not null,
  "key" varchar(255) not null,
  "value" varchar(255) not null
))");
}

void patch_add_api_keys(Tx& tx) {
  exec(tx, R"(create table "api_keys" (
  "name" varchar(255) not null,
  "key" char(128) not null,
  "role" tinyint(1) not null default 0
))");
}

void patch_add_session_timeout(Tx& tx) {
  exec(tx, "insert or ignore into settings(name, value) values ('session_timeout', '30')");
}

void patch_add_auth_methods(Tx& tx) {
  bool radius = false;
  query(tx, R"(select count(*) from "radius_servers")", {}, [&](int64_t n) { radius = n > 0; });
  exec(tx,
       "insert or ignore into settings(name, value) values "
       "('auth_first_method', 'local'), ('auth_second_method', ?), ('auth_third_method', '')",
       {radius ? "radius" : ""});
}

void patch_add_oidc_settings(Tx& tx) {
  exec(tx,
       "insert or ignore into settings(name, value) values "
       "('oidc_config_endpoint', ''), ('oidc_client_id', ''), ('oidc_client_secret', ''), ('oidc_redirect_url', '')");
}

void patch_add_is_auto_created_flag(Tx& tx) {
  exec(tx, R"(alter table "users" add column "is_auto_created" tinyint(1) not null default 0)");
}

void patch_add_kcloak_authz_setting(Tx& tx) {
  exec(tx, "insert or ignore into settings(name, value) values ('kcloak_authz', 'no')");
}

void patch_add_fqdn2(Tx& tx) { exec(tx, "insert or ignore into settings(name, value) values ('fqdn2', '')"); }

// The name of each tenant's own API key, kept from its creation: the tenant
// can rewrite the serial it reports, so the serial cannot name the key to
// delete on removal. Tenants made before kept their key under their serial.
void patch_add_container_api_key_name(Tx& tx) {
  exec(tx, R"(alter table "containers" add column "api_key_name" varchar(255) not null default '')");
  exec(tx, R"(update "containers" set "api_key_name" = "serial")");
}

// True when the table `table` has the column `column`.
bool has_column(Tx& tx, const std::string& table, const std::string& column) {
  bool found = false;
  query(tx, "select count(*) from pragma_table_info(?) where name = ?", {table, column},
        [&](int64_t n) { found = n > 0; });
  return found;
}

// Narrows each key of `bound` (name to the tenants that named it) for good:
// a key one tenant named acts for that tenant only, a key several named acts
// for none (api_keys.h). Keys already paired with a tenant are left as they
// are. One WARN record lists the keys so narrowed and the System Owner keys
// left bound to nobody.
void narrow_keys(Tx& tx, const std::map<std::string, std::set<std::string>>& bound) {
  nlohmann::ordered_json narrowed = nlohmann::ordered_json::array();
  for (const auto& [name, tenants] : bound) {
    std::string to = tenants.size() == 1 ? *tenants.begin() : std::string(kKeyNarrowedToNone);
    int64_t rows = 0;
    query(tx, R"(select count(*) from "api_keys" where "name" = ? and "tenant" = '')", {name},
          [&](int64_t n) { rows = n; });
    if (rows == 0) continue;
    exec(tx, R"(update "api_keys" set "narrowed_to" = ? where "name" = ? and "tenant" = '')", {to, name});
    narrowed.push_back({{"name", name}, {"tenant", to}});
  }
  nlohmann::ordered_json unbound = nlohmann::ordered_json::array();
  query(tx,
        R"(select "name" from "api_keys" where "role" = 1 and "tenant" = '' and "narrowed_to" = '' order by "name")",
        {}, [&](std::string name) { unbound.push_back(std::move(name)); });
  if (unbound.empty() && narrowed.empty()) return;
  tx.AfterCommit([unbound, narrowed] {
    log::Warn(nlohmann::ordered_json{
        {"category", "SECURITY"},
        {"event", "api-keys-unbound"},
        {"role", 1},
        {"keys", unbound},
        {"narrowed", narrowed},
        {"reason",
         "tenant keys are no longer recognised by name: the keys a tenant named now act for that tenant only "
         "(\"-\": for none), add back under a new name an operator key among them (--key-add); a tenant may "
         "hold any of the keys left unbound, remove those you did not add (--key-del)"}});
  });
}

// Patch 112 named each tenant's key after the serial stored then, which the
// scan copies from whatever the container reports: a tenant that had rewritten
// its serial was left holding a key bound to nothing, and one whose serial
// named another key (an operator's, another tenant's) was bound to that key,
// which its removal then deleted. Neither a name nor a serial proves which key
// a tenant holds, so from here on a key is paired with its tenant on the key's
// own row, only by the store when it makes the key. Every tenant stored now
// is due a new key (tenants/tenant_keys.h gives it once the tenant runs) and
// the names patch 112 derived are dropped. No key may reach further than it
// did: a key a tenant row named is narrowed to that tenant for good, and is
// no tenant's own, so no removal deletes it. Every key keeps its row.
void patch_pair_tenant_api_keys(Tx& tx) {
  exec(tx, R"(alter table "api_keys" add column "tenant" varchar(255) not null default '')");
  exec(tx, R"(alter table "api_keys" add column "narrowed_to" varchar(255) not null default '')");
  exec(tx, R"(alter table "containers" add column "api_key_due" tinyint(1) not null default 0)");
  std::map<std::string, std::set<std::string>> bound;
  query(tx, R"(select "api_key_name", "uuid" from "containers" where "api_key_name" != '')", {},
        [&](std::string name, std::string id) { bound[name].insert(std::move(id)); });
  exec(tx, R"(update "containers" set "api_key_name" = '', "api_key_due" = 1)");
  narrow_keys(tx, bound);
}

// Patch 113 as first shipped dropped the names patch 112 derived and left
// every key bound to nobody, so a tenant's old key acted as the System Owner.
// A database it ran on has no column "narrowed_to": its keys are narrowed here
// from the serials stored now, the nearest record of the names it dropped
// (narrowing by a value a tenant reported takes nothing from another tenant).
void patch_narrow_unpaired_keys(Tx& tx) {
  if (has_column(tx, "api_keys", "narrowed_to")) return;
  exec(tx, R"(alter table "api_keys" add column "narrowed_to" varchar(255) not null default '')");
  std::map<std::string, std::set<std::string>> bound;
  query(tx,
        R"(select k."name", c."uuid" from "api_keys" k join "containers" c on c."serial" = k."name" )"
        R"(where k."tenant" = '' and c."serial" != '')",
        {}, [&](std::string name, std::string id) { bound[name].insert(std::move(id)); });
  narrow_keys(tx, bound);
}

}  // namespace

void register_patches(std::map<int64_t, std::function<void(Tx&)>>& patches) {
  patches = {
      {100, patch_add_app_max},
      {101, patch_shift_app_max},
      {102, patch_drop_sessions},
      {103, patch_events_name_users},
      {104, patch_add_radius_servers},
      {105, patch_add_api_keys},
      {106, patch_add_session_timeout},
      {107, patch_add_auth_methods},
      {108, patch_add_oidc_settings},
      {109, patch_add_is_auto_created_flag},
      {110, patch_add_kcloak_authz_setting},
      {111, patch_add_fqdn2},
      {112, patch_add_container_api_key_name},
      {113, patch_pair_tenant_api_keys},
      {114, patch_narrow_unpaired_keys},
  };
}

int64_t version(Tx& tx) {
  std::string text = get_setting(tx, "version");
  if (text.empty()) return 100;
  size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i == text.size() || text.size() - i > 18) return -1;
  for (size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return -1;
  return std::stoll(text);
}

void apply_patches(Tx& tx) {
  const auto& patches = tx.db().patches;
  for (int64_t v = version(tx); patches.count(v);) {
    patches.at(v)(tx);
    ++v;
    set_setting(tx, "version", v);
  }
}

}  // namespace vo
