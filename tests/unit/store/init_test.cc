/*
 * Tests store start-up with Init: creating a new database (schema, seeded settings, the admin
 * user, services, plans, a password file and an administration key), reloading the caches held on
 * db, and upgrading older databases by running the numbered patches from the stored version up to
 * 115. StoreInit builds on FakeHostStoreTest, whose fake_fs and fake_apache record the files and
 * aliases that start-up writes. prepare_at builds a database as an older level left it, so Init's
 * upgrade can be checked from there. dump snapshots the schema and every row, so a start that
 * should change nothing can be compared. StoreUpgrade runs one API-key narrowing scenario from
 * three starting levels.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "capture.h"
#include "core/log.h"
#include "core/util.h"
#include "kit/fakes.h"
#include "kit/store_fixture.h"
#include "store/api_keys.h"
#include "store/init.h"
#include "store/settings.h"

namespace vo {
namespace {

using testing::FakeApache;
using testing::FakeFS;
using testing::FakeHostStoreTest;
using testing::ScopedSwap;

class StoreInit : public FakeHostStoreTest {
 protected:
  std::string password_path() { return dir / "init_password"; }
  std::string key_path() { return dir / "admin.key"; }

  // Every row of every table, as text, for before/after comparisons.
  std::string dump() {
    std::string out;
    db->begin([&](Tx& tx) {
      // sqlite3_exec callback: it appends each column as name=value, writes NULL for a null value,
      // and ends the row with a newline. Returning 0 lets sqlite continue to the next row.
      auto add = [](void* p, int n, char** values, char** names) {
        auto* s = static_cast<std::string*>(p);
        for (int i = 0; i < n; ++i) *s += std::string(names[i]) + "=" + (values[i] ? values[i] : "NULL") + " ";
        *s += "\n";
        return 0;
      };
      std::vector<std::string> tables;
      query(tx, "select name from sqlite_master where type = 'table' order by name", {},
            [&](std::string n) { tables.push_back(n); });
      // The schema rows come first, so a changed index or column definition shows up even when no
      // data differs.
      sqlite3_exec(tx.handle(), "select type, name, sql from sqlite_master order by name", add, &out, nullptr);
      // Quoting the table name and ordering by the first two columns keeps the text stable between
      // calls, so two dumps can be compared with equality.
      for (const auto& t : tables)
        sqlite3_exec(tx.handle(), ("select * from \"" + t + "\" order by 1, 2").c_str(), add, &out, nullptr);
    });
    return out;
  }

  std::vector<std::string> names_of(const std::string& type) {
    std::vector<std::string> names;
    db->begin([&](Tx& tx) {
      // Rows whose sql is NULL fail the comparison and are left out, such as the indexes sqlite
      // makes itself for unique constraints. So only declared tables and indexes are listed.
      query(tx, "select name from sqlite_master where type = ? and sql != '' order by name", {type},
            [&](std::string n) { names.push_back(n); });
    });
    return names;
  }

  // A database as an older release left it: created, then patched up to `level`.
  void prepare_at(int64_t level, const std::function<void(Tx&)>& rows = nullptr) {
    db->begin([&](Tx& tx) {
      initialize_database(tx);
      // Patches are keyed by the level they upgrade from, starting at 100. Running those below
      // level and then storing level leaves what a start at that level would find. at() throws if
      // a level has no patch.
      for (int64_t v = 100; v < level; ++v) tx.db().patches.at(v)(tx);
      set_setting(tx, "version", level);
      if (rows) rows(tx);
    });
  }

  void sql(const std::string& statement, const SqlArgs& args = {}) {
    db->begin([&](Tx& tx) { exec(tx, statement, args); });
  }
};

TEST_F(StoreInit, NewDatabaseGetsTheSchemaSeedsPasswordFileAndKey) {
  Init(db->fname);

  EXPECT_EQ(names_of("table"),
            (std::vector<std::string>{"api_keys", "container_apps", "container_details", "container_whitelists",
                                      "containers", "did_routing", "events", "host_services", "network_mappings",
                                      "radius_servers", "radius_vsas", "resource_limits", "settings", "users",
                                      "whitelist_service_mappings", "whitelist_services"}));
  EXPECT_EQ(names_of("index"), (std::vector<std::string>{"containers_name", "events_type"}));

  EXPECT_EQ(ListSettings(), (std::map<std::string, std::string>{{"auth_first_method", "local"},
                                                                {"auth_second_method", ""},
                                                                {"auth_third_method", ""},
                                                                {"cpu_overprovision", "100.0"},
                                                                {"fqdn2", ""},
                                                                {"kcloak_authz", "no"},
                                                                {"memory_overprovision", "100.0"},
                                                                {"oidc_client_id", ""},
                                                                {"oidc_client_secret", ""},
                                                                {"oidc_config_endpoint", ""},
                                                                {"oidc_redirect_url", ""},
                                                                {"session_timeout", "30"},
                                                                {"version", "115"}}));

  ASSERT_TRUE(fake_fs.files.count(password_path()));
  const auto& file = fake_fs.files[password_path()];
  EXPECT_EQ(file.mode, 0600u);
  // The file holds 16 password characters followed by a newline.
  ASSERT_EQ(file.data.size(), 17u);
  EXPECT_EQ(file.data.back(), '\n');
  std::string password = file.data.substr(0, 16);

  std::string users;
  db->begin([&](Tx& tx) {
    query(tx, "select username, displayname, password, last_login, is_system_owner, is_auto_created from users", {},
          [&](std::string u, std::string d, std::string hash, int64_t last, int64_t owner, int64_t automatic) {
            // Only whether the stored hash matches the hash of the file's password is printed,
            // never the hash itself.
            users += Format("%s %s %v %d %d %d;", u, d, hash == Util::PasswordHash(password), last, owner, automatic);
          });
  });
  // admin is the only user: the system owner, never logged in and not auto-created.
  EXPECT_EQ(users, "admin admin true 0 1 0;");

  std::string services, plans;
  db->begin([&](Tx& tx) {
    query(tx, "select name, internal_port, builtin, container from whitelist_services order by name", {},
          [&](std::string n, int64_t port, int64_t builtin, std::string c) {
            services += Format("%s %d %d '%s';", n, port, builtin, c);
          });
    query(tx, "select name, description, memory_type, cpu, diskspace, memory from resource_limits order by name", {},
          [&](std::string n, std::string d, std::string t, double cpu, double disk, double mem) {
            plans += Format("%s %s %s %v %v %v;", n, d, t, cpu, disk, mem);
          });
  });
  EXPECT_EQ(services, "AMI 5038 1 '';SIP 5060 1 '';SSH 22 1 '';Web 0 1 '';");
  EXPECT_EQ(plans,
            "L Up to 50 Extensions hard 2 5 1;M Up to 30 Extensions hard 1 4 0.75;"
            "S Up to 10 Extensions hard 0.8 4 0.75;");

  ASSERT_TRUE(fake_fs.files.count(key_path()));
  EXPECT_EQ(fake_fs.files[key_path()].mode, 0600u);
  EXPECT_EQ(fake_fs.files[key_path()].data.size(), 32u);
  // Reading the key back checks the 32-byte size a key file must have.
  EXPECT_NO_THROW(ReadAdminKey(key_path()));

  // Caches.
  ASSERT_EQ(db->users_by_id.size(), 1u);
  auto admin = db->users_by_id.begin()->second;
  EXPECT_EQ(admin->role, 1);
  EXPECT_EQ(admin->passwordhash, Util::PasswordHash(password));
  EXPECT_EQ(db->users_by_username.at("admin"), admin);
  EXPECT_EQ(db->users_by_displayname.at("admin"), admin);
  EXPECT_TRUE(db->api_keys_by_key.empty());
  EXPECT_TRUE(db->radius_servers.empty());
  EXPECT_EQ(Fqdn2(), "");
  // With fqdn2 empty, the alias writer is given a single empty alias.
  EXPECT_EQ(fake_apache.aliases, std::vector<std::string>{""});
}

TEST_F(StoreInit, SecondStartChangesNothing) {
  Init(db->fname);
  std::string before = dump();
  auto key = ReadAdminKey(key_path());
  auto password = fake_fs.files[password_path()].data;
  fake_fs.files.erase(password_path());

  // The snapshot is retaken after this change, so only the second Init is compared. The erased
  // password file shows whether that start writes a new one.
  sql("replace into settings(name, value) values ('fqdn2', 'pbx.example.net')");
  before = dump();
  Init(db->fname);
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(ReadAdminKey(key_path()), key);
  EXPECT_FALSE(fake_fs.files.count(password_path()));  // no new password file
  EXPECT_EQ(Fqdn2(), "pbx.example.net");
  EXPECT_EQ(fake_apache.aliases.back(), "pbx.example.net");
}

TEST_F(StoreInit, ExistingDatabaseWithoutKeyGetsOneAndAnExistingKeyIsKept) {
  Init(db->fname);
  fake_fs.files.erase(key_path());
  Init(db->fname);
  auto key = ReadAdminKey(key_path());
  Init(db->fname);
  EXPECT_EQ(ReadAdminKey(key_path()), key);

  // A file there that is not a key is neither replaced nor a reason to stop
  // start-up; reading it fails, so the proof actions can only refuse.
  fake_fs.files[key_path()] = {"short", 0600};
  EXPECT_FALSE(Try([&] { Init(db->fname); }).raised());
  EXPECT_EQ(fake_fs.files[key_path()].data, "short");
  EXPECT_EQ(ToText(Try([&] { ReadAdminKey(key_path()); }).error()),
            key_path() + " is not an administration key (32 bytes)");
}

TEST_F(StoreInit, TheKeyIsCreatedExclusivelyAndReadThroughTheFileSystemAdapter) {
  // Every file operation of the key goes through `fs`: one that fails there
  // fails start-up with its text (and nothing is created around the adapter).
  struct Refusing : FakeFS {
    // Fails for every path, so the key's file can never be created.
    Error CreateFile(const std::string& path, const std::string&, unsigned) override {
      return NewError("create %s: permission denied", path);
    }
  } refusing;
  {
    ScopedSwap<FS*> swap(fs, &refusing);
    // The error Init raises is the adapter's text, unchanged.
    EXPECT_EQ(ToText(Try([&] { Init(db->fname); }).error()), "create " + key_path() + ": permission denied");
  }
  // The real disk at that path was never touched; every write went to the adapter.
  EXPECT_FALSE(std::filesystem::exists(key_path()));
  // No table remains, so the schema work was rolled back along with the failed start.
  EXPECT_TRUE(names_of("table").empty());

  // A key read through `fs` is the adapter's content, whatever the disk holds.
  Init(db->fname);
  const std::string stored = fake_fs.files[key_path()].data;
  AdminKey key = ReadAdminKey(key_path());
  // The key's bytes equal the adapter's stored content, while the real path stays absent.
  EXPECT_EQ(std::string(key.begin(), key.end()), stored);
  EXPECT_FALSE(std::filesystem::exists(key_path()));
  fake_fs.files[key_path()].data += "x";
  // A 33-byte file is refused with a size message, and a short file is refused as shown above.
  EXPECT_EQ(ToText(Try([&] { ReadAdminKey(key_path()); }).error()), key_path() + " is larger than 32 bytes");
  fake_fs.files.erase(key_path());
  EXPECT_EQ(ToText(Try([&] { ReadAdminKey(key_path()); }).error()),
            "open " + key_path() + ": no such file or directory");
}

TEST_F(StoreInit, Level103EventsGetUserNames) {
  // carol's id is fixed so that event 7's data can embed it.
  std::string admin_id, carol_id = "c0ffee00-0000-0000-0000-000000000003";
  prepare_at(103, [&](Tx& tx) {
    query(tx, "select uuid from users", {}, [&](std::string id) { admin_id = id; });
    exec(tx, "insert into users(uuid, username, password, is_system_owner) values (?, 'carol', 'x', 0)", {carol_id});
    auto event = [&](int64_t id, const char* type, const std::string& user, const std::string& data) {
      exec(tx, "insert into events(id, type, timestamp, data, user, remote_address) values (?, ?, 0, ?, ?, '')",
           {id, type, data, user});
    };
    event(1, "container-created", admin_id, "{}");
    event(2, "reseller-removed", admin_id, R"({"uuid":"dead-0001","name":"bob"})");
    event(3, "container-started", "dead-0001", "null");
    event(4, "container-started", carol_id, "null");
    event(5, "container-started", "unknown-id", "null");
    event(6, "container-started", "admin", "null");
    // A removed-reseller record naming a user that still exists: the user's name wins.
    event(7, "reseller-removed", admin_id, "{\"uuid\":\"" + carol_id + "\",\"name\":\"old-carol\"}");
    event(8, "reseller-removed", admin_id, "null");
  });
  Init(db->fname);
  std::string users;
  db->begin([&](Tx& tx) {
    query(tx, "select id, user from events order by id", {},
          [&](int64_t id, std::string user) { users += Format("%d=%s ", id, user); });
  });
  // Ids resolve through the users table and then through removed-reseller records. Event 3's id
  // names no user, but event 2's data maps it to bob. Event 4 stays carol despite event 7's
  // old-carol. Event 5 keeps its unknown id, event 6 already held a name, and event 8's null data
  // adds nothing.
  EXPECT_EQ(users, "1=admin 2=admin 3=bob 4=carol 5=unknown-id 6=admin 7=admin 8=admin ");
  EXPECT_EQ(GetSetting("version"), "115");
  // Both admin and carol are loaded into the user cache after the upgrade.
  EXPECT_EQ(db->users_by_id.size(), 2u);
}

// Tenants stored before keys were paired with their tenants, each with the
// serial the scan last copied from its container and the name patch 112
// derived from the serial stored when it ran; each one's key was named after
// the serial of its creation ("SN-" + name).
struct KeyedTenant {
  const char* name;
  const char* serial;
  const char* named_by_112;
  const char* what;
};
// copycat and clean share the serial SN-clean, so that key is named by two tenants. opsname's
// serial "ops" names the role 1 key inserted below, not its own key.
constexpr KeyedTenant kKeyedTenants[] = {
    {"alpha", "SN-alpha", "SN-alpha", "serial kept"},
    {"rewritten", "REWRITTEN-1", "SN-rewritten", "serial rewritten after patch 112 ran"},
    {"opsname", "ops", "ops", "serial names the operator's key"},
    {"copycat", "SN-clean", "SN-clean", "serial names another tenant's key"},
    {"clean", "SN-clean", "SN-clean", "clean tenant"},
};

// From a database of the release before patch 112 (level 112), from one that
// ran patch 112 (level 113, with the names patch 112 derived from the serials)
// and from one that ran patch 113 as first shipped (level 114: names dropped,
// keys unbound, a tenant given its paired key since): no key reaches further
// than before. A key that a tenant's row named (level 113), or that a stored
// serial names (levels 112 and 114), acts for that tenant only, or for none
// when two tenants named it; every key keeps its row and role, no tenant's
// removal deletes an old key, every tenant is due a new key, and one WARN
// record names the keys narrowed and the System Owner keys left unbound.
class StoreUpgrade : public StoreInit {
 protected:
  void expect_old_keys_narrowed(int64_t level);
};

void StoreUpgrade::expect_old_keys_narrowed(int64_t level) {
  std::map<std::string, std::string> ids;
  // Ids are fresh for each run. The names map later turns them back into tenant names, which keeps
  // the expectations readable.
  for (const KeyedTenant& k : kKeyedTenants) ids[k.name] = Util::CreateUUID();
  prepare_at(level, [&](Tx& tx) {
    // ops and reader are keys not created for any tenant, with roles 1 and 2.
    exec(tx, "insert into api_keys (name, key, role) values ('ops', 'hash-ops', 1), ('reader', 'hash-reader', 2)");
    for (const KeyedTenant& k : kKeyedTenants) {
      exec(tx, "insert into containers (uuid, name, serial, status) values (?, ?, ?, 'running')",
           {ids[k.name], k.name, k.serial});
      // Each tenant gets a role 1 key named "SN-" plus its name, as when it was created, with a
      // hash the count below can find.
      exec(tx, "insert into api_keys (name, key, role) values (?, ?, 1)",
           {std::string("SN-") + k.name, std::string("hash-") + k.name});
      // Only a level 113 database has container rows naming keys; those names are the ones patch
      // 112 derived from the serials.
      if (level == 113)
        exec(tx, "update containers set api_key_name = ? where uuid = ?", {k.named_by_112, ids[k.name]});
    }
    if (level == 114) {
      // What patch 113 as first shipped left, and a key paired since.
      exec(tx, R"(alter table "api_keys" drop column "narrowed_to")");
      // Leaves every tenant unbound and due a key, then gives the rewritten tenant a paired key of
      // its own.
      exec(tx, R"(update "containers" set "api_key_name" = '', "api_key_due" = 1)");
      exec(tx, "update containers set api_key_name = ?, api_key_due = 0 where uuid = ?",
           {"tenant-" + ids["rewritten"], ids["rewritten"]});
      exec(tx, "insert into api_keys (name, key, role, tenant) values (?, 'hash-paired', 1, ?)",
           {"tenant-" + ids["rewritten"], ids["rewritten"]});
    }
  });
  // Collects log output as records, so the single WARN record can be found by its event field.
  testing::Capture records(true);
  Init(db->fname);
  EXPECT_EQ(GetSetting("version"), "115");

  // Patch 112's names follow the serials stored when it ran: at level 113 the
  // rewritten tenant's row still named its own key.
  const std::string rewritten_to = level == 113 ? ids["rewritten"] : "";
  // Each row reads: name, role, tenant, narrowed_to. SN-alpha narrows to alpha, whose serial names
  // it. SN-clean gets "-" because two serials name it. SN-copycat and SN-opsname are named by no
  // serial and stay unbound. SN-rewritten narrows only at 113, where patch 112 stored its name.
  // ops narrows to opsname, whose serial is "ops". reader is named by nothing.
  std::string keys, want = "SN-alpha 1 '' 'alpha';SN-clean 1 '' '-';SN-copycat 1 '' '';SN-opsname 1 '' '';" +
                           std::string("SN-rewritten 1 '' '") + (level == 113 ? "rewritten" : "") +
                           "';ops 1 '' 'opsname';reader 2 '' '';";
  // At level 114 the paired key keeps its tenant and is not narrowed.
  if (level == 114) want += "tenant-" + ids["rewritten"] + " 1 'rewritten' '';";
  std::map<std::string, std::string> names;
  for (const auto& [name, id] : ids) names[id] = name;
  // Empty tenant values look up to an empty string. "-", the mark for a key named by two tenants,
  // maps to itself so it prints as is.
  names["-"] = "-";
  db->begin([&](Tx& tx) {
    query(tx, "select name, role, tenant, narrowed_to from api_keys order by name", {},
          [&](std::string name, int64_t role, std::string tenant, std::string to) {
            keys += Format("%s %d '%s' '%s';", name, role, names[tenant], names[to]);
          });
    struct Reach {
      const char* key;
      std::string tenant;
      bool none;
    };
    for (const Reach& r : {Reach{"SN-alpha", ids["alpha"], false}, Reach{"SN-clean", "", true},
                           Reach{"SN-rewritten", rewritten_to, false}, Reach{"ops", ids["opsname"], false},
                           Reach{"SN-opsname", "", false}, Reach{"reader", "", false}}) {
      // The tenant is the one the key may act for, and none marks a key that may act for no
      // tenant. An empty tenant with none false is what reader and the unbound SN-opsname report.
      KeyReach reach = reach_of_api_key(tx, r.key);
      EXPECT_EQ(reach.tenant, r.tenant) << r.key << " level " << level;
      EXPECT_EQ(reach.none, r.none) << r.key << " level " << level;
    }
    if (level == 114) {
      EXPECT_EQ(reach_of_api_key(tx, "tenant-" + ids["rewritten"]).tenant, ids["rewritten"]);
    }
  });
  EXPECT_EQ(keys, want) << "level " << level;
  for (const KeyedTenant& k : kKeyedTenants) {
    // Every tenant is left due a new key with no key named, except the tenant that was paired at
    // level 114.
    EXPECT_EQ(count("select count(*) from containers where uuid = '" + ids[k.name] +
                    "' and api_key_name = '' and api_key_due = 1"),
              level == 114 && std::string(k.name) == "rewritten" ? 0 : 1)
        << k.what;
    // Its removal deletes no old key: none is paired with it.
    DelTenantApiKeys(ids[k.name]);
  }
  // All seven seeded keys (five SN- keys, ops and reader) survive the removals; only the paired
  // key is excluded from the count.
  EXPECT_EQ(count("select count(*) from api_keys where key like 'hash-%' and key != 'hash-paired'"), 7)
      << "level " << level;

  std::vector<nlohmann::ordered_json> warned;
  // value() gives an empty string for a record without an event field, so such records are
  // skipped.
  for (const auto& r : records.records())
    if (r.value("event", "") == "api-keys-unbound") warned.push_back(r);
  ASSERT_EQ(warned.size(), 1u) << "level " << level;
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(warned[0]["category"], "SECURITY");
  nlohmann::ordered_json unbound = {"SN-copycat", "SN-opsname"};
  // At level 113 SN-rewritten was narrowed using its row's name, so it is not among the unbound
  // keys.
  if (level != 113) unbound.push_back("SN-rewritten");
  EXPECT_EQ(warned[0]["keys"], unbound) << "level " << level;
  // The narrowed list follows key name order, with SN-rewritten included only at level 113.
  nlohmann::ordered_json narrowed = {{{"name", "SN-alpha"}, {"tenant", ids["alpha"]}},
                                     {{"name", "SN-clean"}, {"tenant", "-"}}};
  if (level == 113) narrowed.push_back({{"name", "SN-rewritten"}, {"tenant", ids["rewritten"]}});
  narrowed.push_back({{"name", "ops"}, {"tenant", ids["opsname"]}});
  EXPECT_EQ(warned[0]["narrowed"], narrowed) << "level " << level;
}

TEST_F(StoreUpgrade, Level112KeysAStoredSerialNamesAreNarrowed) { expect_old_keys_narrowed(112); }

TEST_F(StoreUpgrade, Level113KeysPatch112BoundAreNarrowedToTheirTenants) { expect_old_keys_narrowed(113); }

TEST_F(StoreUpgrade, Level114KeysAStoredSerialNamesAreNarrowed) { expect_old_keys_narrowed(114); }

TEST_F(StoreInit, ANewDatabaseWarnsOfNoUnboundKey) {
  testing::Capture records(true);
  Init(db->fname);
  for (const auto& r : records.records()) EXPECT_NE(r.value("event", ""), "api-keys-unbound");
}

// A patch that fails on bad JSON rolls back the whole upgrade, so both the tables and the stored
// version stay at 103.
TEST_F(StoreInit, Level103EventWithBadJsonStopsStartUp) {
  prepare_at(103, [](Tx& tx) {
    exec(tx,
         "insert into events(id, type, timestamp, data, user, remote_address) "
         "values (1, 'reseller-removed', 0, '{not json', 'x', '')");
  });
  std::string before = dump();
  EXPECT_TRUE(Try([&] { Init(db->fname); }).raised());
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(GetSetting("version"), "103");
}

// Radius servers present at level 107 make the second authentication method radius. The servers
// load with "first" (id 0) before "second" (id 2). The attribute row for server 5, which has no
// server, is not attached to either.
TEST_F(StoreInit, Level107WithRadiusServersSelectsRadiusAndLoadsAttributes) {
  prepare_at(107, [](Tx& tx) {
    exec(tx, "insert into radius_servers values (2, 'second', '10.0.0.2:1812', 's2', 'chap')");
    exec(tx, "insert into radius_servers values (0, 'first', '10.0.0.1', 's1', '')");
    exec(tx, "insert into radius_vsas values (2, '9-1', 'a'), (2, '9-2', 'b'), (5, '9-3', 'orphan')");
  });
  Init(db->fname);
  EXPECT_EQ(GetSetting("auth_second_method"), "radius");
  EXPECT_EQ(GetSetting("auth_first_method"), "local");
  ASSERT_EQ(db->radius_servers.size(), 2u);
  EXPECT_EQ(db->radius_servers[0].name, "first");
  EXPECT_TRUE(db->radius_servers[0].vsas.empty());
  EXPECT_EQ(db->radius_servers[1].name, "second");
  EXPECT_EQ(db->radius_servers[1].shared_secret, "s2");
  EXPECT_EQ(db->radius_servers[1].vsas, (std::map<std::string, std::string>{{"9-1", "a"}, {"9-2", "b"}}));
}

// Patch 101 turns a max of 0 into -1. Other values, including an existing -1, are left as they
// were.
TEST_F(StoreInit, AddonMaximumZeroBecomesUnlimitedAtPatch101) {
  prepare_at(101, [](Tx& tx) {
    exec(tx,
         "insert into container_apps(container, name, usage, max, status) values ('c', 'a', 1, 0, 1), "
         "('c', 'b', 2, 5, 0), ('d', 'a', 0, -1, 0)");
  });
  Init(db->fname);
  std::string rows;
  db->begin([&](Tx& tx) {
    query(tx, "select container, name, usage, max, status from container_apps order by container, name", {},
          [&](std::string c, std::string n, int64_t u, int64_t m, bool s) {
            rows += Format("%s/%s %d %d %v;", c, n, u, m, s);
          });
  });
  // Traced: c/a goes from 0 to -1, c/b keeps 5, and d/a keeps -1. The status column reads back as
  // a bool.
  EXPECT_EQ(rows, "c/a 1 -1 true;c/b 2 5 false;d/a 0 -1 false;");
}

TEST_F(StoreInit, Patch100KeepsAddonRowsWithMaximumZero) {
  // Starting at level 100 runs patch 100 and then 101 in one start, while usage is kept.
  prepare_at(100, [](Tx& tx) {
    exec(tx, "insert into container_apps(container, name, usage, max, status) values ('c', 'a', 3, 7, 1)");
  });
  Init(db->fname);
  int64_t max = 99, usage = 0;
  db->begin([&](Tx& tx) {
    query(tx, "select usage, max from container_apps", {}, [&](int64_t u, int64_t m) {
      usage = u;
      max = m;
    });
  });
  EXPECT_EQ(usage, 3);
  EXPECT_EQ(max, -1);  // 100 set it to 0, 101 made it unlimited
}

TEST_F(StoreInit, LevelWithoutAPatchRunsNothing) {
  // Non-numeric levels, levels below 100 and levels at or above 115 select no patch. The version
  // stays as stored, and the removed kcloak_authz row is not put back, which shows that nothing
  // ran.
  for (const char* level : {"abc", "99", "-1", "115", "500"}) {
    Init(db->fname);
    sql("delete from settings where name = 'kcloak_authz'");
    sql("replace into settings(name, value) values ('version', ?)", {level});
    Init(db->fname);
    EXPECT_EQ(GetSetting("version"), level);
    EXPECT_EQ(GetSetting("kcloak_authz"), "") << level;
  }
}

TEST_F(StoreInit, VersionReadsTheStoredLevel) {
  Init(db->fname);
  struct Case {
    std::optional<std::string> stored;
    int64_t want;
  };
  // A missing or empty version reads as 100. A leading plus and a minus sign are accepted.
  // Trailing text, non-digits and values too large for int64 read as -1.
  for (const Case& c : std::vector<Case>{{std::nullopt, 100},
                                         {"", 100},
                                         {"107", 107},
                                         {"abc", -1},
                                         {"10a", -1},
                                         {"+105", 105},
                                         {"-3", -3},
                                         {"99999999999999999999", -1}}) {
    int64_t got = 0;
    db->begin([&](Tx& tx) {
      exec(tx, "delete from settings where name = 'version'");
      if (c.stored) set_setting(tx, "version", *c.stored);
      got = version(tx);
    });
    EXPECT_EQ(got, c.want) << c.stored.value_or("<none>");
  }
}

TEST_F(StoreInit, FailedStartLeavesNoTableAndNoCache) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // Either failure leaves no table and an empty user cache, so the schema and the caches are
  // rolled back together.
  std::vector<Case> cases = {
      {"password file cannot be written", [&] { fake_fs.fail_write = password_path(); }},
      {"alias file cannot be written", [&] { fake_apache.fail_alias = true; }},
  };
  for (const Case& c : cases) {
    // Fresh fakes for each case, so one case's failure setting does not carry over into the next.
    fake_fs = FakeFS();
    fake_apache = FakeApache();
    c.arrange();
    EXPECT_TRUE(Try([&] { Init(db->fname); }).raised()) << c.name;
    EXPECT_TRUE(names_of("table").empty()) << c.name;
    EXPECT_TRUE(db->users_by_id.empty()) << c.name;
  }
  // The next start succeeds and writes a new password file.
  fake_fs = FakeFS();
  fake_apache = FakeApache();
  Init(db->fname);
  EXPECT_EQ(db->users_by_id.size(), 1u);
  EXPECT_TRUE(fake_fs.files.count(password_path()));
}

// A NULL phone reads as empty. is_system_owner 0 gives role 2, while 1 (admin) and 2 give role 1.
TEST_F(StoreInit, UsersApiKeysLoadByTheirKeys) {
  Init(db->fname);
  sql("insert into users(uuid, username, password, is_system_owner, displayname, phone) "
      "values ('u2', 'rita', 'h', 0, '', NULL), ('u3', 'sam', 'h', 2, 'Sam S', '555')");
  sql("insert into api_keys(name, key, role) values ('one', 'hash1', 1), ('two', 'hash2', 2), ('three', 'hash1', 0)");
  Init(db->fname);
  EXPECT_EQ(db->users_by_displayname.at("rita")->id, "u2");
  EXPECT_EQ(db->users_by_displayname.at("Sam S")->id, "u3");
  EXPECT_EQ(db->users_by_id.at("u2")->role, 2);
  EXPECT_EQ(db->users_by_id.at("u3")->role, 1);
  EXPECT_EQ(db->users_by_id.at("u3")->phone_number, "555");
  EXPECT_EQ(db->users_by_id.at("u2")->phone_number, "");
  ASSERT_EQ(db->api_keys_by_key.size(), 2u);
  // Two keys share hash1, and the cache keeps one entry per hash; here that entry is the key named
  // three.
  EXPECT_EQ(db->api_keys_by_key.at("hash1").name, "three");
  EXPECT_EQ(db->api_keys_by_key.at("hash2").role, 2);
}

// With debug logging on, statements appear in the log, but the generated password, its hash and
// the oidc_client_secret value must never appear.
TEST_F(StoreInit, DebugLogShowsStatementsButNeitherPasswordNorHash) {
  testing::Capture capture(false);
  ASSERT_NE(capture.file(), nullptr);
  log::debug = true;
  Init(db->fname);
  SetSetting("oidc_client_secret", "very-secret-value");
  log::debug = false;
  std::string text = capture.text();
  std::string password = fake_fs.files[password_path()].data.substr(0, 16);
  EXPECT_NE(text.find("db.exec(create table \"containers\""), std::string::npos);
  EXPECT_NE(text.find("db.exec(insert into users("), std::string::npos);
  EXPECT_EQ(text.find(password), std::string::npos);
  EXPECT_EQ(text.find(Util::PasswordHash(password)), std::string::npos);
  EXPECT_EQ(text.find("very-secret-value"), std::string::npos);
}

TEST_F(StoreInit, SettingsKeepTheirTextForms) {
  Init(db->fname);
  SetSetting("b1", true);
  SetSetting("b0", false);
  SetSetting("i", int64_t{112});
  SetSetting("f", 100.0);
  SetSetting("g", 0.75);
  SetSetting("t", "text");
  auto all = ListSettings();
  // Booleans are stored as 1 and 0, and a float keeps its decimal form, so 100.0 stays "100.0". A
  // missing setting reads as empty.
  EXPECT_EQ(all["b1"], "1");
  EXPECT_EQ(all["b0"], "0");
  EXPECT_EQ(all["i"], "112");
  EXPECT_EQ(all["f"], "100.0");
  EXPECT_EQ(all["g"], "0.75");
  EXPECT_EQ(all["t"], "text");
  EXPECT_EQ(GetSetting("missing"), "");

  struct Case {
    const char* stored;
    double want;  // NaN: not a number
  };
  // get_float_setting accepts plain decimal and exponent forms. It returns NaN for empty text,
  // trailing junk, leading space, inf, nan and hex forms.
  for (const Case& c : std::vector<Case>{{"100.0", 100},
                                         {"-2.5", -2.5},
                                         {"1e2", 100},
                                         {"", NAN},
                                         {"abc", NAN},
                                         {"12x", NAN},
                                         {" 5", NAN},
                                         {"inf", NAN},
                                         {"nan", NAN},
                                         {"0x10", NAN}}) {
    double got = 0;
    db->begin([&](Tx& tx) {
      set_setting(tx, "x", c.stored);
      got = get_float_setting(tx, "x");
    });
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << c.stored;
    } else {
      EXPECT_EQ(got, c.want) << c.stored;
    }
  }
  // A setting that does not exist also reads as NaN.
  double none = 0;
  db->begin([&](Tx& tx) { none = get_float_setting(tx, "not-there"); });
  EXPECT_TRUE(std::isnan(none));
}

}  // namespace
}  // namespace vo
