/*
 * Tests the user store against a seeded database. The fixture adds one reseller "r1" with password
 * "secret-1" on top of the seeded users, which the counts below show to include "admin". Each test
 * calls CreateUser, ModifyUser, ChangePassword or DeleteUser. It then compares the stored row,
 * read by raw SQL, with the copies returned by GetUser, UserWithUsername and Users and with the
 * transaction's users_by_displayname index. Errors are checked as the message text that raised
 * returns, with "" meaning nothing was thrown.
 */
#include "store/users.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "core/log.h"
#include "core/util.h"
#include "kit/seeded_store.h"

namespace vo {
namespace {

using testing::raised;
using testing::SeededStore;

// Builds a reseller with only role and names set. The company defaults to "ACME", so the company
// check passes unless a test passes "".
User reseller(const std::string& username, const std::string& displayname, const std::string& company = "ACME") {
  User u;
  u.role = kRoleReseller;
  u.username = username;
  u.displayname = displayname;
  u.company_name = company;
  return u;
}

class UserStore : public SeededStore {
 protected:
  void SetUp() override {
    SeededStore::SetUp();
    // Tests refer to this reseller through one, which holds the identifier CreateUser returned.
    one = CreateUser(reseller("r1", "Reseller One"), "secret-1");
  }

  // The stored row's columns of one user, as text.
  std::vector<std::string> row(const std::string& id) {
    std::vector<std::string> out;
    // The column order fixes the indexes tests use: 0 username, 2 password hash, 8 notes, 9
    // is_system_owner, 10 is_auto_created. The two flags come back through ToText as "0" or "1".
    db->begin([&](Tx& tx) {
      query(tx,
            "select username, displayname, password, email, company_name, contact_name, phone, address, notes, "
            "is_system_owner, is_auto_created from users where uuid = ?",
            {id},
            [&](std::string a, std::string b, std::string c, std::string d, std::string e, std::string f, std::string g,
                std::string h, std::string i, int64_t j,
                int64_t k) { out = {a, b, c, d, e, f, g, h, i, ToText(j), ToText(k)}; });
    });
    // Stays empty when no row has this uuid.
    return out;
  }

  std::string one;
};

// Each case expects the first failing check. The order shown is: known id, non-empty name, unique
// name, company for a non-owner, non-empty display name, unique display name. For example, "Admin"
// passes the uniqueness check because names compare exactly, then fails on its empty company.
// Likewise "reseller one" is no collision with "Reseller One".
TEST_F(UserStore, ChecksRunInOrderAndStopAtTheFirstFailure) {
  struct Case {
    std::string id;  // "one": the stored reseller's identifier
    Role role;
    std::string username, displayname, company;
    std::string error;
  };
  std::vector<Case> cases = {
      {"nobody", kRoleReseller, "", "", "", "User does not exist"},
      {"", kRoleReseller, "", "", "", "Name is empty"},
      {"", kRoleReseller, "admin", "", "", "Name must be unique"},
      {"", kRoleReseller, "Admin", "", "", "Company Name cannot be empty"},  // names compare exactly
      {"", kRoleReseller, "r2", "", "C", "Displayname cannot be empty"},
      {"", kRoleSystemOwner, "o2", "", "", "Displayname cannot be empty"},  // an owner needs no company
      {"", kRoleReseller, "r2", "Reseller One", "C", "Displayname must be unique"},
      {"", kRoleReseller, "r2", "admin", "C", "Displayname must be unique"},
      {"", kRoleReseller, "r2", "reseller one", "C", ""},
      {"", kRoleSystemOwner, "o2", "Owner Two", "", ""},
      {"one", kRoleReseller, "r1", "Reseller One", "ACME", ""},  // its own names are no collision
      {"one", kRoleReseller, "admin", "Reseller One", "ACME", "Name must be unique"},
      {"one", kRoleReseller, "r1", "Reseller One", "", "Company Name cannot be empty"},
  };
  for (const Case& c : cases) {
    User u = reseller(c.username, c.displayname, c.company);
    // The id "one" maps to the fixture's reseller. "" stands for a new user and "nobody" for an
    // unknown identifier.
    u.id = c.id == "one" ? one : c.id;
    u.role = c.role;
    // Validation runs inside a transaction, as the store's own callers would run it.
    EXPECT_EQ(raised([&] { db->begin([&](Tx& tx) { validate_user(tx, u); }); }), c.error)
        << c.id << " " << c.username << " " << c.displayname;
  }
  // Failed creations store nothing.
  int64_t rows = count("select count(*) from users");
  EXPECT_EQ(raised([] { CreateUser(reseller("r3", "Three", ""), "pw"); }), "Company Name cannot be empty");
  EXPECT_EQ(count("select count(*) from users"), rows);
  // Neither the cache nor the username lookup gains "r3".
  EXPECT_FALSE(UserWithUsername("r3"));
}

TEST_F(UserStore, CreateStoresTheHashAndCachesACopy) {
  User u = reseller("r2", "Reseller Two");
  u.contact_name = "Ann";
  u.phone_number = "+1 555";
  u.contact_address = "Main St 1";
  u.email_address = "ann@example.com";
  u.notes = "n";
  u.is_auto_created = true;
  std::string id = CreateUser(u, "pw-2");
  // 36 characters is the length of a textual UUID.
  EXPECT_EQ(id.size(), 36u);
  // The password column holds Util::PasswordHash of the password, never the plain text.
  // is_system_owner reads "0" and is_auto_created reads "1", from the flag set above.
  EXPECT_EQ(row(id), (std::vector<std::string>{"r2", "Reseller Two", Util::PasswordHash("pw-2"), "ann@example.com",
                                               "ACME", "Ann", "+1 555", "Main St 1", "n", "0", "1"}));
  auto cached = GetUser(id);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->id, id);
  EXPECT_EQ(cached->passwordhash, Util::PasswordHash("pw-2"));
  EXPECT_EQ(cached->contact_address, "Main St 1");
  EXPECT_EQ(UserWithUsername("r2")->id, id);
  // The count includes the seeded admin.
  EXPECT_EQ(Users().size(), 3u);  // admin, r1, r2

  // A System Owner is stored with the owner flag.
  User o = reseller("o2", "Owner Two", "");
  o.role = kRoleSystemOwner;
  std::string owner = CreateUser(o, "pw");
  // Index 9 is is_system_owner.
  EXPECT_EQ(row(owner)[9], "1");
  EXPECT_EQ(GetUser(owner)->role, kRoleSystemOwner);

  // A copy is the caller's own.
  cached->displayname = "changed";
  // GetUser hands out a copy, so editing it leaves the cached record as it was.
  EXPECT_EQ(GetUser(id)->displayname, "Reseller Two");
}

TEST_F(UserStore, RenameFreesTheOldNames) {
  User u = *GetUser(one);
  u.username = "r1-new";
  u.displayname = "Reseller One New";
  u.notes = "renamed";
  // An empty password argument keeps the stored hash, as the check on the password column shows.
  ModifyUser(u, "");
  EXPECT_FALSE(UserWithUsername("r1"));
  EXPECT_EQ(UserWithUsername("r1-new")->notes, "renamed");
  EXPECT_EQ(row(one)[0], "r1-new");
  EXPECT_EQ(row(one)[2], Util::PasswordHash("secret-1"));  // no password: the hash stays
  // The old names are free for somebody else.
  std::string taker = CreateUser(reseller("r1", "Reseller One"), "pw");
  EXPECT_EQ(UserWithUsername("r1")->id, taker);
  EXPECT_EQ(Users().size(), 3u);
  // After the rename, the display-name index holds three keys. The old key now points to the new
  // user and the new key to one, so no stale key is left behind.
  db->begin([&](Tx& tx) {
    EXPECT_EQ(tx.db().users_by_displayname.at("Reseller One")->id, taker);
    EXPECT_EQ(tx.db().users_by_displayname.at("Reseller One New")->id, one);
    EXPECT_EQ(tx.db().users_by_displayname.size(), 3u);
  });

  // A new password is stored and carried by the cached record.
  ModifyUser(*GetUser(one), "secret-2");
  EXPECT_EQ(row(one)[2], Util::PasswordHash("secret-2"));
  EXPECT_EQ(GetUser(one)->passwordhash, Util::PasswordHash("secret-2"));
}

TEST_F(UserStore, FailedUpdateLeavesTheCacheUnchanged) {
  std::string two = CreateUser(reseller("r2", "Reseller Two"), "pw");
  User u = *GetUser(one);
  u.username = "r1-new";
  u.displayname = "Reseller Two";
  // The check fails before any write. The cached record keeps its old display name, and "r1-new"
  // never enters the username lookup.
  EXPECT_EQ(raised([&] { ModifyUser(u, "other"); }), "Displayname must be unique");
  EXPECT_EQ(GetUser(one)->displayname, "Reseller One");
  EXPECT_FALSE(UserWithUsername("r1-new"));

  // A statement failing after the checks: a row the cache does not know holds the name.
  sql("insert into users (uuid, username, password, displayname) values ('ghost', 'ghost', 'x', 'Ghost')");
  u = *GetUser(one);
  u.username = "ghost";
  u.displayname = "Ghostly";
  // This message comes from the database's unique constraint during the update itself. The
  // assertions that follow require the cache, the stored hash and the other user to be as before.
  EXPECT_EQ(raised([&] { ModifyUser(u, "other"); }), "UNIQUE constraint failed: users.username");
  EXPECT_EQ(GetUser(one)->username, "r1");
  EXPECT_EQ(GetUser(one)->passwordhash, Util::PasswordHash("secret-1"));
  EXPECT_FALSE(UserWithUsername("ghost"));
  EXPECT_EQ(row(one)[0], "r1");
  EXPECT_EQ(GetUser(two)->displayname, "Reseller Two");

  // An update without an identifier would otherwise cache a user no row holds.
  EXPECT_EQ(raised([] { ModifyUser(reseller("r9", "Nine"), ""); }), "User does not exist");
  EXPECT_FALSE(UserWithUsername("r9"));
}

TEST_F(UserStore, ChangePasswordStoresTheHashOfAKnownUserOnly) {
  ChangePassword(one, "fresh");
  EXPECT_EQ(row(one)[2], Util::PasswordHash("fresh"));
  EXPECT_EQ(GetUser(one)->passwordhash, Util::PasswordHash("fresh"));
  EXPECT_EQ(UserWithUsername("r1")->passwordhash, Util::PasswordHash("fresh"));
  int64_t before = count("select count(*) from users where password = '" + Util::PasswordHash("x") + "'");
  // With an unknown identifier, no row gains the new hash.
  ChangePassword("nobody", "x");
  EXPECT_EQ(count("select count(*) from users where password = '" + Util::PasswordHash("x") + "'"), before);
}

TEST_F(UserStore, AnOlderCopyWrittenBackKeepsTheNewPassword) {
  User stale = *GetUser(one);  // read before the password changes, as "update-reseller" does
  ChangePassword(one, "fresh");
  stale.notes = "edited";
  stale.is_auto_created = true;  // never written by an update
  // A write-back with an empty password must not restore the stale copy's hash. The notes change,
  // while the password stays "fresh" and is_auto_created stays 0.
  ModifyUser(stale, "");
  EXPECT_EQ(row(one)[2], Util::PasswordHash("fresh"));
  EXPECT_EQ(row(one)[8], "edited");
  EXPECT_EQ(GetUser(one)->passwordhash, Util::PasswordHash("fresh"));
  EXPECT_EQ(UserWithUsername("r1")->passwordhash, Util::PasswordHash("fresh"));
  EXPECT_FALSE(GetUser(one)->is_auto_created);
  EXPECT_EQ(row(one)[10], "0");
}

// One thread changes the password 200 times while this thread writes back a copy read before any
// change. After each write-back, one transaction compares the cached hash with the stored one, and
// every mismatch is counted.
TEST_F(UserStore, ConcurrentUpdatesAndPasswordChangesLeaveCacheAndTableAgreeing) {
  constexpr int kRounds = 200;
  User stale = *GetUser(one);
  int disagreements = 0;
  std::thread changer([&] {
    for (int i = 0; i < kRounds; ++i) ChangePassword(one, "pw-" + std::to_string(i));
  });
  for (int i = 0; i < kRounds; ++i) {
    stale.notes = "n" + std::to_string(i);
    ModifyUser(stale, "");
    db->begin([&](Tx& tx) {
      std::string stored;
      query(tx, "select password from users where uuid = ?", {one}, [&](std::string hash) { stored = hash; });
      if (tx.db().users_by_id.at(one)->passwordhash != stored) ++disagreements;
    });
  }
  changer.join();
  // A final write-back after the join still keeps the last password, "pw-199" (kRounds - 1 = 199).
  ModifyUser(stale, "");
  EXPECT_EQ(disagreements, 0);
  EXPECT_EQ(row(one)[2], Util::PasswordHash("pw-" + std::to_string(kRounds - 1)));
  EXPECT_EQ(GetUser(one)->passwordhash, row(one)[2]);
}

TEST_F(UserStore, DeletingAResellerOrphansItsTenants) {
  std::string two = CreateUser(reseller("r2", "Reseller Two"), "pw");
  std::string a = add_tenant("a", one), b = add_tenant("b", one), c = add_tenant("c", two);
  DeleteUser(one);
  EXPECT_FALSE(GetUser(one));
  EXPECT_FALSE(UserWithUsername("r1"));
  db->begin([&](Tx& tx) { EXPECT_FALSE(tx.db().users_by_displayname.contains("Reseller One")); });
  EXPECT_EQ(count("select count(*) from users where uuid = '" + one + "'"), 0);
  // An owner of '' marks an orphaned tenant. Tenant c, owned by r2, keeps its owner.
  EXPECT_EQ(count_where("select count(*) from containers where owner = '' and uuid in (?, ?)", {a, b}), 2);
  EXPECT_EQ(count_where("select count(*) from containers where owner = ? and uuid = ?", {two, c}), 1);
  // Unknown identifiers change nothing.
  DeleteUser("nobody");
  DeleteUser(one);
  // Only admin and r2 remain after the repeated deletes.
  EXPECT_EQ(Users().size(), 2u);
}

TEST_F(UserStore, ARecordWithoutDisplayNameIsFiledUnderItsUserName) {
  sql("insert into users (uuid, username, password) values ('legacy', 'old-timer', 'x')");
  // The hand-inserted row has no display name. After the reload it is filed under its username,
  // which is why "old-timer" collides as a display name.
  Init(db->fname);  // reloads the cache
  EXPECT_EQ(raised([] { CreateUser(reseller("r5", "old-timer"), "pw"); }), "Displayname must be unique");
  User u = *GetUser("legacy");
  u.displayname = "Old Timer";
  u.role = kRoleSystemOwner;
  // The role becomes System Owner because the row has no company, and the company check applies
  // only to non-owners.
  ModifyUser(u, "");
  // The old key (its user name) is free now.
  EXPECT_NE(CreateUser(reseller("r5", "old-timer"), "pw"), "");
  DeleteUser("legacy");
  // Deleting the legacy user removes its new key "Old Timer" but not "old-timer", which now
  // belongs to r5.
  db->begin([&](Tx& tx) {
    EXPECT_FALSE(tx.db().users_by_displayname.contains("Old Timer"));
    EXPECT_TRUE(tx.db().users_by_displayname.contains("old-timer"));
  });
}

TEST_F(UserStore, DebugLinesCarryNoPasswordHash) {
  testing::Capture capture(false);
  ASSERT_NE(capture.file(), nullptr);
  // Debug output stays on only for the three calls under test and is switched off before the
  // captured text is read.
  log::debug = true;
  std::string id = CreateUser(reseller("r2", "Reseller Two"), "pw-a");
  ModifyUser(*GetUser(id), "pw-b");
  ChangePassword(id, "pw-c");
  log::debug = false;
  std::string text = capture.text();
  // The password parameter is logged as ****** while the other parameter, the uuid, is printed.
  EXPECT_NE(text.find("db.exec(update users set password = ? where uuid = ?, [****** " + id + "])"), std::string::npos)
      << text;
  // Neither a plain password nor its hash may appear anywhere in the captured log.
  for (const char* password : {"pw-a", "pw-b", "pw-c"}) {
    EXPECT_EQ(text.find(Util::PasswordHash(password)), std::string::npos) << password;
    EXPECT_EQ(text.find(password), std::string::npos) << password;
  }
}

}  // namespace
}  // namespace vo
