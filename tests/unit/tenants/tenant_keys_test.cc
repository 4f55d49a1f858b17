// A tenant's own key after the upgrade that paired keys with their tenants:
// tenants stored before it, each with the serial the scan last copied from
// its container, get a new key at the first scan or their next start; keys
// are deleted only by their pairing, never by a name a tenant reported.
#include <gtest/gtest.h>

#include "auth/login.h"
#include "auth/permissions.h"
#include "host/lxc.h"
#include "store/init.h"
#include "store/tenant_tasks.h"
#include "tenants/recovery.h"
#include "tenants/scan.h"
#include "tenants/tenant_host.h"

namespace vo::testing {
namespace {

// One tenant stored before the pairing: its key was named after the serial of
// its creation ("SN-" + name); `serial` is what it reports now (and what the
// scan copied into the store).
struct StoredTenant {
  const char* name;
  const char* serial;
  const char* what;
};
constexpr StoredTenant kStored[] = {
    {"rewritten", "REWRITTEN-1", "its serial rewritten"},
    {"opsname", "ops", "its serial names the operator's key"},
    {"copycat", "SN-clean", "its serial names another tenant's key"},
    {"clean", "SN-clean", "a clean tenant"},
};

class TenantKeys : public TenantTest {
 protected:
  // The database as the release before the pairing left it (patch 112 named
  // each tenant's key after its stored serial), then the upgrade: patch 113
  // and the key cache loaded again, as a start does.
  void upgrade(const std::vector<StoredTenant>& tenants, bool running = true) {
    AddApiKey("ops", "ops-key", kRoleSystemOwner);
    AddApiKey("reader", "reader-key", kRoleReseller);
    for (const StoredTenant& t : tenants) {
      std::string id = add_tenant(t.name, "", HostModel::kDefaultAddress);
      ids[t.name] = id;
      sql("update containers set status = ?, serial = ?, api_key_name = ? where uuid = ?",
          {running ? "running" : "stopped", t.serial, t.serial, id});
      AddApiKey(std::string("SN-") + t.name, std::string("old-key-") + t.name, kRoleSystemOwner);
      std::lock_guard g(model.mutex);
      model.containers[t.name] = running;
      model.serials[t.name] = t.serial;
    }
    db->begin([](Tx& tx) {
      exec(tx, R"(alter table "api_keys" drop column "tenant")");
      exec(tx, R"(alter table "api_keys" drop column "narrowed_to")");
      exec(tx, R"(alter table "containers" drop column "api_key_due")");
      tx.db().patches.at(113)(tx);
      LoadApiKeys(tx);
    });
  }

  // The session a key opens, as the API's login makes it.
  Session login(const std::string& key) {
    std::optional<Session> s = LoginUserByKey(key, "10.199.0.50");
    EXPECT_TRUE(s) << key;
    return s.value_or(Session{});
  }

  std::map<std::string, Role> roles() {
    std::map<std::string, Role> found;
    for (const ApiKey& k : ListApiKeys()) found[k.name] = k.role;
    return found;
  }

  std::string pushed(const std::string& name) {
    std::lock_guard g(model.mutex);
    auto it = model.pushed_keys.find(name);
    return it == model.pushed_keys.end() ? "" : it->second;
  }

  std::map<std::string, std::string> ids;
  // The keys that were there before the upgrade, with their roles.
  const std::map<std::string, Role> kept = {{"SN-clean", 1},     {"SN-copycat", 1}, {"SN-opsname", 1},
                                            {"SN-rewritten", 1}, {"ops", 1},        {"reader", 2}};
};

TEST_F(TenantKeys, TheFirstScanGivesEachStoredTenantANewKeyOfItsOwnAndKeepsEveryOtherKey) {
  upgrade({std::begin(kStored), std::end(kStored)});
  scan_containers();

  std::map<std::string, Role> expected = kept;
  for (const StoredTenant& t : kStored) {
    const std::string id = ids.at(t.name);
    std::string key = pushed(t.name);
    ASSERT_FALSE(key.empty()) << t.what;
    // Encrypted under the serial the tenant's PBX reads it with.
    EXPECT_NE(position(model.journal(), std::string("lxc.PushAPIKeyToTenant ") + t.name + " " + t.serial), -1)
        << t.what;
    Session own = login(key);
    EXPECT_EQ(own.tenant_id, id) << t.what;
    EXPECT_EQ(own.role, kRoleTenantKey) << t.what;
    EXPECT_EQ(own.username, "api_tenant-" + id) << t.what;
    EXPECT_EQ(GetTenant(id)->api_key_name, "tenant-" + id) << t.what;
    expected["tenant-" + id] = kRoleSystemOwner;
  }
  EXPECT_EQ(roles(), expected);
  // No key reaches further than before: one a tenant's row named (the
  // operator's key that a serial named included) acts for that tenant only,
  // one two rows named for none; the keys no row named keep their role. The
  // WARN record names them all. None is the tenant's own.
  Session narrowed = login("ops-key");
  EXPECT_EQ(narrowed.tenant_id, ids.at("opsname"));
  EXPECT_EQ(narrowed.role, kRoleTenantKey);
  EXPECT_FALSE(LoginUserByKey("old-key-clean", "10.199.0.50"));
  for (const char* key : {"old-key-opsname", "old-key-rewritten"}) {
    Session s = login(key);
    EXPECT_EQ(s.tenant_id, "") << key;
    EXPECT_EQ(s.role, kRoleSystemOwner) << key;
  }
  EXPECT_TRUE(TenantsDueApiKey().empty());
  EXPECT_EQ(logged("tenant-api-key-given").size(), std::size(kStored));

  // A second scan gives nobody another key.
  scan_containers();
  EXPECT_EQ(roles(), expected);
}

TEST_F(TenantKeys, RemovalDeletesOnlyTheKeyTheStorePairedWithTheTenant) {
  upgrade({std::begin(kStored), std::end(kStored)});
  scan_containers();
  for (const StoredTenant& t : kStored) {
    ASSERT_EQ(run(operations->RemoveTenant(ids.at(t.name), *GetUser(admin_id), "192.0.2.9")), TaskState::Completed)
        << t.what;
    EXPECT_FALSE(TenantWithName(t.name)) << t.what;
  }
  EXPECT_EQ(roles(), kept);
}

// Every path that deletes a tenant's key, on a tenant whose row still names
// the operator's key (as patch 112 could leave it) and which holds a key the
// store paired with it.
TEST_F(TenantKeys, NoPathThatDeletesATenantsKeyDeletesOneByItsName) {
  struct Path {
    const char* name;
    std::function<void(const std::string& id)> run;
  };
  const std::vector<Path> paths = {
      {"removal",
       [&](const std::string& id) {
         ASSERT_EQ(run(operations->RemoveTenant(id, *GetUser(admin_id), "192.0.2.9")), TaskState::Completed);
       }},
      {"container lost at a scan",
       [&](const std::string&) {
         std::lock_guard g(model.mutex);
         model.containers.erase("opsname");
       }},
      {"interrupted removal finished",
       [&](const std::string& id) {
         RecordTenantTask(TenantTask{id, "remove", "opsname", "", "admin", false, "ops"});
         // A removal killed under way has marked its container.
         std::lock_guard g(model.mutex);
         model.user_keys["opsname"][kTaskUnderWayKey] = "remove";
       }},
      {"interrupted creation undone",
       [&](const std::string& id) {
         RecordTenantTask(TenantTask{id, "create", "opsname", "", "admin", false, ""});
       }},
  };
  for (const Path& p : paths) {
    ids.clear();
    for (const ApiKey& k : ListApiKeys()) DelApiKey(k.name);
    upgrade({{"opsname", "ops", ""}});
    scan_containers();
    const std::string id = ids.at("opsname");
    ASSERT_TRUE(key_named("tenant-" + id)) << p.name;
    sql("update containers set api_key_name = 'ops' where uuid = ?", {id});
    p.run(id);
    scan_containers();
    EXPECT_FALSE(TenantWithName("opsname")) << p.name;
    EXPECT_FALSE(key_named("tenant-" + id)) << p.name;
    EXPECT_TRUE(key_named("ops")) << p.name;
    EXPECT_EQ(roles().at("ops"), kRoleSystemOwner) << p.name;
  }
}

TEST_F(TenantKeys, AFailedPushDeletesTheNewKeyAndTheNextScanGivesOne) {
  upgrade({{"clean", "SN-clean", ""}});
  FailNth(faulty_lxc, &LXC::PushAPIKeyToTenant, 1, "push failed");
  scan_containers();
  const std::string id = ids.at("clean");
  EXPECT_EQ(roles(), (std::map<std::string, Role>{{"SN-clean", 1}, {"ops", 1}, {"reader", 2}}));
  EXPECT_EQ(TenantsDueApiKey(), std::vector<std::string>{id});
  std::vector<ordered_json> failed = logged("tenant-api-key-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "WARN");
  EXPECT_EQ(failed[0]["error"], "push failed");

  scan_containers();
  EXPECT_EQ(login(pushed("clean")).tenant_id, id);
  EXPECT_TRUE(TenantsDueApiKey().empty());
}

TEST_F(TenantKeys, AStoppedTenantGetsItsKeyWhenItStarts) {
  upgrade({{"rewritten", "REWRITTEN-1", ""}}, false);
  scan_containers();
  const std::string id = ids.at("rewritten");
  EXPECT_TRUE(pushed("rewritten").empty());
  EXPECT_FALSE(key_named("tenant-" + id));

  ASSERT_EQ(run(operations->StartTenant(id, *GetUser(admin_id), "192.0.2.9")), TaskState::Completed);
  EXPECT_EQ(login(pushed("rewritten")).tenant_id, id);
  EXPECT_TRUE(TenantsDueApiKey().empty());
}

// A name another key already holds is never taken: the tenant stays due and
// the key that holds it is untouched.
TEST_F(TenantKeys, ATakenKeyNameIsNeverTaken) {
  upgrade({{"clean", "SN-clean", ""}});
  const std::string id = ids.at("clean");
  AddApiKey("tenant-" + id, "operator-made", kRoleReseller);
  scan_containers();
  EXPECT_TRUE(pushed("clean").empty());
  EXPECT_EQ(roles().at("tenant-" + id), kRoleReseller);
  EXPECT_EQ(login("operator-made").tenant_id, "");
  EXPECT_EQ(TenantsDueApiKey(), std::vector<std::string>{id});
  EXPECT_EQ(logged("tenant-api-key-failed").at(0)["error"], "Key name already exists");
}

}  // namespace
}  // namespace vo::testing
