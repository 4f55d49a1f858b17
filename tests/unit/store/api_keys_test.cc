// The pairing of a tenant's own key with its tenant: made only by the store
// with the key, the one thing that binds the key and lets it be deleted with
// the tenant.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "kit/seeded_store.h"
#include "store/api_keys.h"
#include "store/tenants.h"

namespace vo::testing {
namespace {

class ApiKeyPairing : public SeededStore {
 protected:
  std::string tenant_of(const std::string& name) {
    std::string id;
    db->begin([&](Tx& tx) { id = tenant_of_api_key(tx, name); });
    return id;
  }
  // Every stored key's name and pairing; the cache holds the same names.
  std::map<std::string, std::string> pairings() {
    std::map<std::string, std::string> found;
    db->begin([&](Tx& tx) {
      query(tx, "select name, tenant from api_keys", {},
            [&](std::string name, std::string tenant) { found[name] = tenant; });
    });
    std::set<std::string> cached;
    for (const ApiKey& k : ListApiKeys()) cached.insert(k.name);
    std::set<std::string> stored;
    for (const auto& [name, tenant] : found) stored.insert(name);
    EXPECT_EQ(cached, stored);
    return found;
  }
};

TEST_F(ApiKeyPairing, ATenantKeyIsPairedWithItsTenantAndStaysSoAfterARestart) {
  std::string acme = add_tenant("acme");
  AddTenantApiKey(acme, "SN-acme", "acme-key", 1);
  AddApiKey("ops", "ops-key", 1);
  EXPECT_EQ(tenant_of("SN-acme"), acme);
  EXPECT_EQ(tenant_of("ops"), "");
  EXPECT_EQ(GetTenant(acme)->api_key_name, "SN-acme");
  Init(db->fname);
  EXPECT_EQ(pairings(), (std::map<std::string, std::string>{{"SN-acme", acme}, {"ops", ""}}));
}

// A row that names another key (as a serial-derived name could) binds nothing
// and deletes nothing; an empty tenant identifier never reaches the keys
// paired with nobody.
TEST_F(ApiKeyPairing, DeletingATenantsKeysTakesOnlyThoseItsPairingNames) {
  std::string acme = add_tenant("acme"), other = add_tenant("other");
  AddApiKey("ops", "ops-key", 1);
  AddTenantApiKey(acme, "SN-acme", "acme-key", 1);
  AddTenantApiKey(other, "SN-other", "other-key", 1);
  sql("update containers set api_key_name = 'ops' where uuid = ?", {acme});
  EXPECT_EQ(tenant_of("ops"), "");

  DelTenantApiKeys("");
  EXPECT_EQ(pairings().size(), 3u);
  DelTenantApiKeys(acme);
  EXPECT_EQ(pairings(), (std::map<std::string, std::string>{{"SN-other", other}, {"ops", ""}}));
  EXPECT_EQ(GetTenant(acme)->api_key_name, "");
  // A removal finished after the row went still finds the key by its pairing.
  DeleteTenantRows(other);
  DelTenantApiKeys(other);
  EXPECT_EQ(pairings(), (std::map<std::string, std::string>{{"ops", ""}}));
}

TEST_F(ApiKeyPairing, AnOperatorDeletingATenantsKeyClearsItsName) {
  std::string acme = add_tenant("acme");
  AddTenantApiKey(acme, "SN-acme", "acme-key", 1);
  DelApiKey("SN-acme");
  EXPECT_EQ(GetTenant(acme)->api_key_name, "");
  // A key made later under that name is nobody's.
  AddApiKey("SN-acme", "new-key", 1);
  EXPECT_EQ(tenant_of("SN-acme"), "");
  DelTenantApiKeys(acme);
  EXPECT_EQ(pairings(), (std::map<std::string, std::string>{{"SN-acme", ""}}));
}

TEST_F(ApiKeyPairing, ReplacingATenantsKeyNeedsItDueAndTakesNoNameHeldElsewhere) {
  std::string acme = add_tenant("acme");
  AddApiKey("ops", "ops-key", 1);
  EXPECT_FALSE(ReplaceTenantApiKey(acme, "tenant-acme", "k1", 1)) << "not due";
  EXPECT_FALSE(ReplaceTenantApiKey("", "tenant-x", "k1", 1));
  EXPECT_EQ(pairings().size(), 1u);

  sql("update containers set api_key_due = 1 where uuid = ?", {acme});
  EXPECT_TRUE(ReplaceTenantApiKey(acme, "tenant-acme", "k1", 1));
  // A second one replaces the first, under the same name.
  EXPECT_TRUE(ReplaceTenantApiKey(acme, "tenant-acme", "k2", 1));
  EXPECT_EQ(pairings(), (std::map<std::string, std::string>{{"tenant-acme", acme}, {"ops", ""}}));
  EXPECT_EQ(ListApiKeys().size(), 2u);

  EXPECT_EQ(raised([&] { ReplaceTenantApiKey(acme, "ops", "k3", 1); }), "Key name already exists");
  EXPECT_EQ(raised([&] { ReplaceTenantApiKey(acme, "tenant-acme", "ops-key", 1); }), "Key already exists");
  EXPECT_EQ(pairings(), (std::map<std::string, std::string>{{"tenant-acme", acme}, {"ops", ""}}));
  EXPECT_EQ(GetTenant(acme)->api_key_name, "tenant-acme");

  ClearTenantApiKeyDue(acme);
  EXPECT_FALSE(ReplaceTenantApiKey(acme, "tenant-acme", "k4", 1));
}

}  // namespace
}  // namespace vo::testing
