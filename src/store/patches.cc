// The numbered schema patches that bring an older database up to date, and
// the loop that runs them. The setting "version" holds the number of the next
// patch to run.
#include <nlohmann/json.hpp>

#include "core/log.h"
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

// Patch 112 named each tenant's key after the serial stored then, which the
// scan copies from whatever the container reports: a tenant that had rewritten
// its serial was left holding a key bound to nothing, and one whose serial
// named another key (an operator's, another tenant's) was bound to that key,
// which its removal then deleted. Neither a name nor a serial proves which key
// a tenant holds, so from here on a key is paired with its tenant on the key's
// own row, only by the store when it makes the key. Every tenant stored now
// is due a new key (tenants/tenant_keys.h gives it once the tenant runs), the
// names patch 112 derived are dropped, and every key stays, paired with
// nobody. One WARN record names the System Owner keys so left: the operator
// removes those they did not add.
void patch_pair_tenant_api_keys(Tx& tx) {
  exec(tx, R"(alter table "api_keys" add column "tenant" varchar(255) not null default '')");
  exec(tx, R"(alter table "containers" add column "api_key_due" tinyint(1) not null default 0)");
  exec(tx, R"(update "containers" set "api_key_name" = '', "api_key_due" = 1)");
  nlohmann::ordered_json names = nlohmann::ordered_json::array();
  query(tx, R"(select "name" from "api_keys" where "role" = 1 order by "name")", {},
        [&](std::string name) { names.push_back(std::move(name)); });
  if (names.empty()) return;
  tx.AfterCommit([names] {
    log::Warn(nlohmann::ordered_json{{"category", "SECURITY"},
                                     {"event", "api-keys-unbound"},
                                     {"role", 1},
                                     {"keys", names},
                                     {"reason",
                                      "tenant keys are no longer recognised by name; a tenant may hold "
                                      "any of these, remove those you did not add (--key-del)"}});
  });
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
