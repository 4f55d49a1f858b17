// The reseller and profile actions through the hub's dispatcher: replies,
// access, the password rule, and the records, events and pushes of a
// reseller's creation and removal.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "auth/login.h"
#include "console_fixture.h"
#include "store/api_keys.h"
#include "store/events.h"
#include "store/tenants.h"

namespace vo {
namespace {

using nlohmann::json;
using testing::Connection;
using testing::kStrongPassword;

class ResellersTest : public testing::ConsoleTest {
 protected:
  // Wraps the item in a create-reseller request on the given connection and returns the
  // dispatcher's reply unchanged, so tests compare it directly with success() or error_reply().
  json create(Connection& c, json item) { return c.send({{"action", "create-reseller"}, {"item", item}}); }

  json full_item(const std::string& name) {
    // Fills every reseller field, so each refusal case below can change just one. The name and
    // company name carry surrounding blanks, which lets the tests check trimming: " rs1 " is
    // stored as rs1 and " Co " as Co.
    return {
        {"name", " " + name + " "},   {"displayname", name + " D"}, {"company_name", " Co "}, {"contact_name", "Ann"},
        {"phone", "+1 555"},          {"address", "1 Main St"},     {"email", "a@x.test"},    {"notes", "note"},
        {"password", kStrongPassword}};
  }

  // An empty optional means no stored user has that name, which is how a refused creation is shown
  // to have left no row.
  std::optional<User> stored(const std::string& name) { return UserWithUsername(name); }
};

TEST_F(ResellersTest, CreationIsAnsweredRecordedLoggedAndPushedToSystemOwnersOnly) {
  Connection owner = logged_in("admin", true);
  add_reseller("other");
  Connection other = logged_in("other", true);
  // These counts are taken before the request, so received() returns only the frames that the
  // creation itself pushed.
  size_t owner_before = owner.link->sent.size();
  size_t other_before = other.link->sent.size();

  // Sent through the fixture's admin connection. The push is checked on the separate owner
  // connection for the same user, while the reseller's connection must receive nothing.
  ASSERT_EQ(create(admin, full_item("rs1")), success());

  std::optional<User> u = stored("rs1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->role, kRoleReseller);
  EXPECT_EQ(u->displayname, "rs1 D");
  // The company name loses the blanks that full_item put around it.
  EXPECT_EQ(u->company_name, "Co");
  EXPECT_FALSE(u->is_auto_created);
  json ref = {{"name", "rs1"}, {"uuid", u->id}};
  // The push carries only the name and the uuid, not the rest of the record.
  EXPECT_EQ(received(owner, owner_before), (std::vector<json>{{{"event", "reseller-created"}, {"data", ref}}}));
  EXPECT_TRUE(received(other, other_before).empty());

  std::vector<Event> events = ListAllEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "reseller-created");
  EXPECT_EQ(events[0].username, "admin");
  // This is the address of the fixture's admin connection. The audit record below carries the same
  // value as host.
  EXPECT_EQ(events[0].remote_address, "10.0.0.7");
  EXPECT_EQ(json(events[0].data), ref);

  bool audited = false;
  // Every log line is parsed as JSON. Only the reseller-created record is checked, and the
  // password must not appear anywhere in that line.
  for (const std::string& line : records.lines()) {
    json r = json::parse(line);
    if (r.value("event", "") != "reseller-created") continue;
    audited = true;
    EXPECT_EQ(r["level"], "INFO");
    EXPECT_EQ(r["category"], "CONFIGURATION");
    EXPECT_EQ(r["user"], "admin");
    EXPECT_EQ(r["host"], "10.0.0.7");
    EXPECT_EQ(r["reseller"], (json{{"uuid", u->id}, {"name", "rs1"}}));
    EXPECT_EQ(line.find(kStrongPassword), std::string::npos);
  }
  EXPECT_TRUE(audited);
}

TEST_F(ResellersTest, ReadingListingAndUpdating) {
  ASSERT_EQ(create(admin, full_item("rs1")), success());
  std::string id = stored("rs1")->id;
  // rs1 owns two tenants and t3 has no reseller, so t3 must appear in no list. rs2 owns nothing,
  // so its containers list must be an empty array rather than absent.
  std::string t1 = add_tenant("t1", id);
  std::string t2 = add_tenant("t2", id);
  add_tenant("t3");
  std::string empty_id = add_reseller("rs2");

  json record = {{"uuid", id},
                 {"name", "rs1"},
                 {"displayname", "rs1 D"},
                 {"company_name", "Co"},
                 {"contact_name", "Ann"},
                 {"phone", "+1 555"},
                 {"address", "1 Main St"},
                 {"email", "a@x.test"},
                 {"notes", "note"}};
  json with_flag = record;
  with_flag["is_auto_created"] = false;
  // The blanks around the uuid are trimmed before lookup. The single read adds is_auto_created,
  // which the listing does not carry.
  EXPECT_EQ(admin.send({{"action", "reseller"}, {"uuid", " " + id + " "}})["data"], with_flag);

  json list = admin.send({{"action", "resellers"}})["data"];
  ASSERT_EQ(list.size(), 2u);  // System Owners are not listed
  for (const json& r : list) {
    if (r["uuid"] == empty_id) {
      EXPECT_EQ(r["containers"], json::array());
      continue;
    }
    json tenants = r["containers"];
    // Once containers is removed, the listed entry must equal record exactly, so any extra member
    // such as is_auto_created would fail the comparison.
    json rest = r;
    rest.erase("containers");
    EXPECT_EQ(rest, record);
    // The store lists tenants in no defined order.
    std::set<json> expected = {{{"uuid", t1}, {"name", "t1"}}, {{"uuid", t2}, {"name", "t2"}}};
    EXPECT_EQ(std::set<json>(tenants.begin(), tenants.end()), expected);
  }

  // Every field is replaced: a missing one becomes empty; a missing password keeps the stored one.
  json item = {{"uuid", id}, {"name", "rs1b"}, {"displayname", "New D"}, {"company_name", "Co2"}};
  EXPECT_EQ(admin.send({{"action", "update-reseller"}, {"item", item}}), success());
  std::optional<User> u = GetUser(id);
  EXPECT_EQ(u->username, "rs1b");
  EXPECT_EQ(u->notes, "");
  EXPECT_EQ(u->email_address, "");
  // After the rename the old user name resolves to nobody.
  EXPECT_FALSE(UserWithUsername("rs1"));
  logged_in("rs1b");  // the old password still logs in under the new name

  // A connection without a session is rejected before the action runs.
  EXPECT_EQ(connect().send({{"action", "resellers"}}), rejected());
}

TEST_F(ResellersTest, TheStoreAndThePasswordRuleRefuseAccounts) {
  // The strings alternate a and b. The asserts pin their strength scores at 54 and 55, so the
  // cases below fall on either side of what is accepted: weak54 is refused and strong55 passes.
  std::string weak54(54, 'a'), strong55(55, 'a');
  for (size_t i = 1; i < 54; i += 2) weak54[i] = 'b';
  for (size_t i = 1; i < 55; i += 2) strong55[i] = 'b';
  ASSERT_EQ(Util::CheckStrength(weak54), 54);
  ASSERT_EQ(Util::CheckStrength(strong55), 55);
  add_reseller("taken");
  struct Case {
    json changes;
    std::string message;  // empty: accepted
  };
  // Each case applies its change to a fresh full item. An accepted case is removed again straight
  // away, so the name "new" is free for the next case.
  for (const Case& c : {
           // Null and whitespace-only passwords both report as empty, so the password is trimmed
           // before the emptiness check but, as shown below, not when it is stored.
           Case{{{"password", nullptr}}, "Password empty"},
           Case{{{"password", " \t "}}, "Password empty"},
           Case{{{"password", weak54}}, "Password is not strong enough"},
           Case{{{"password", strong55}}, ""},
           Case{{{"name", "  "}}, "Name is empty"},
           Case{{{"name", "taken"}}, "Name must be unique"},
           Case{{{"company_name", " "}}, "Company Name cannot be empty"},
           Case{{{"displayname", ""}}, "Displayname cannot be empty"},
           Case{{{"displayname", "taken display"}}, "Displayname must be unique"},
           Case{{{"phone", 5}}, "json: cannot unmarshal number into member \"phone\" of type string"},
       }) {
    json item = full_item("new");
    item.update(c.changes);
    json reply = create(admin, item);
    if (c.message.empty()) {
      EXPECT_EQ(reply, success()) << c.changes.dump();
      ASSERT_EQ(admin.send({{"action", "remove-reseller"}, {"uuid", stored("new")->id}}), success());
    } else {
      EXPECT_EQ(reply, error_reply(c.message)) << c.changes.dump();
      // A refusal must leave no user behind, including for cases that fail after decoding.
      EXPECT_FALSE(stored("new")) << c.changes.dump();
    }
  }
  // A non-object item fails at decoding, before any field rule is checked.
  EXPECT_EQ(admin.send({{"action", "create-reseller"}, {"item", "text"}}),
            error_reply("json: cannot unmarshal string into member \"item\" of type object"));

  // A strong password with a leading blank is scored and stored with it.
  json item = full_item("blank");
  item["password"] = " " + kStrongPassword;
  ASSERT_EQ(create(admin, item), success());
  // Logging in with the trimmed password fails, which shows the leading blank was kept in the
  // stored password.
  EXPECT_FALSE(LoginUser("blank", kStrongPassword, "h"));
  EXPECT_TRUE(LoginUser("blank", " " + kStrongPassword, "h"));

  // The same rule on an update; a refused update changes nothing.
  std::string id = stored("blank")->id;
  json update = full_item("blank2");
  update["uuid"] = id;
  update["password"] = weak54;
  EXPECT_EQ(admin.send({{"action", "update-reseller"}, {"item", update}}),
            error_reply("Password is not strong enough"));
  // An empty password means the stored one is kept, so this update reaches the display-name check
  // and fails there.
  update["password"] = "";
  update["displayname"] = "taken display";
  EXPECT_EQ(admin.send({{"action", "update-reseller"}, {"item", update}}), error_reply("Displayname must be unique"));
  // Neither refused update renamed the user: blank still resolves, blank2 does not.
  EXPECT_EQ(GetUser(id)->username, "blank");
  EXPECT_TRUE(UserWithUsername("blank"));
  EXPECT_FALSE(UserWithUsername("blank2"));
}

TEST_F(ResellersTest, AResellerSeesOnlyItself) {
  std::string own = add_reseller("rs1");
  std::string other = add_reseller("rs2");
  std::string owner_id = UserWithUsername("admin")->id;
  Connection rs = logged_in("rs1");
  // Every reseller-administration action is rejected for a reseller, whatever its payload, so
  // access is checked before the item is read.
  for (const char* action : {"create-reseller", "update-reseller", "remove-reseller", "resellers"})
    EXPECT_EQ(rs.send({{"action", action}, {"item", "not an object"}, {"uuid", other}}), rejected()) << action;
  EXPECT_EQ(rs.send({{"action", "reseller"}, {"uuid", own}})["data"]["name"], "rs1");
  // Another reseller's uuid gets the same reply as a uuid that does not exist.
  EXPECT_EQ(rs.send({{"action", "reseller"}, {"uuid", other}}), error_reply("No such reseller"));
  EXPECT_EQ(rs.send({{"action", "reseller"}, {"uuid", "nobody"}}), error_reply("No such reseller"));
  // A System Owner's record is not a reseller's, to a System Owner either.
  EXPECT_EQ(admin.send({{"action", "reseller"}, {"uuid", owner_id}}), error_reply("No such reseller"));
  EXPECT_EQ(admin.send({{"action", "remove-reseller"}, {"uuid", owner_id}}), error_reply("No such reseller"));
  // Update reports a missing reseller with a different message than read and remove do.
  EXPECT_EQ(admin.send({{"action", "update-reseller"}, {"item", {{"uuid", owner_id}, {"name", "x"}}}}),
            error_reply("Reseller not found"));
  EXPECT_EQ(connect().send({{"action", "reseller"}, {"uuid", own}}), rejected());
}

TEST_F(ResellersTest, RemovalOrphansTheTenantsAndTheOpenSessionsActAsNobody) {
  std::string id = add_reseller("rs1");
  std::string t1 = add_tenant("t1", id);
  std::string t2 = add_tenant("t2", id);
  Connection rs = logged_in("rs1");
  // This succeeds before the removal, so the rejection further down can only come from the
  // removal.
  ASSERT_EQ(rs.send({{"action", "profile"}})["status"], "success");
  Connection owner = logged_in("admin", true);
  size_t before = owner.link->sent.size();

  // The uuid is trimmed here as in the read action.
  EXPECT_EQ(admin.send({{"action", "remove-reseller"}, {"uuid", " " + id + " "}}), success());

  // Tenants are kept but lose their reseller; an empty id marks them as unowned.
  EXPECT_EQ(GetTenant(t1)->reseller_id, "");
  EXPECT_EQ(GetTenant(t2)->reseller_id, "");
  EXPECT_FALSE(GetUser(id));
  json ref = {{"name", "rs1"}, {"uuid", id}};
  EXPECT_EQ(received(owner, before), (std::vector<json>{{{"event", "reseller-removed"}, {"data", ref}}}));
  std::vector<Event> events = ListAllEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "reseller-removed");
  EXPECT_EQ(json(events[0].data), ref);
  EXPECT_NE(records.text().find("\"event\":\"reseller-removed\""), std::string::npos);

  // A second removal finds nothing and reports it, rather than succeeding again.
  EXPECT_EQ(admin.send({{"action", "remove-reseller"}, {"uuid", id}}), error_reply("No such reseller"));
  // Still authenticated, but as role 0.
  EXPECT_EQ(rs.send({{"action", "profile"}}), rejected());
  EXPECT_EQ(rs.send({{"action", "update-profile"}, {"item", json::object()}}), rejected());
  // This is not a rejection but the ordinary missing-record reply, because the reseller action is
  // still open to the session.
  EXPECT_EQ(rs.send({{"action", "reseller"}, {"uuid", id}}), error_reply("No such reseller"));
}

TEST_F(ResellersTest, AFailedEventRowIsLoggedAfterTheSuccessReplyAndNothingIsPushed) {
  Connection owner = logged_in("admin", true);
  size_t before = owner.link->sent.size();
  // The trigger aborts every insert into events, so the event row fails after the reseller row has
  // been written.
  sql("create trigger refuse before insert on events begin select raise(abort, 'events refused'); end");
  EXPECT_EQ(create(admin, full_item("rs1")), success());  // exactly one reply
  EXPECT_TRUE(stored("rs1"));
  // No push is sent once the event row fails, although the reply already said success.
  EXPECT_TRUE(received(owner, before).empty());
  // The failure goes only to the debug log, tagged with the action's name.
  EXPECT_NE(debug.text().find("Error invoking action \"create-reseller\": events refused"), std::string::npos)
      << debug.text();
}

TEST_F(ResellersTest, ProfilesChangeOnlyWhatTheRoleMay) {
  std::string id = add_reseller("rs1");
  Connection rs = logged_in("rs1");
  // The blanks around the e-mail address are trimmed before it is stored.
  ASSERT_EQ(rs.send({{"action", "update-profile"}, {"item", {{"email", " r@x.test "}}}}), success());
  EXPECT_EQ(rs.send({{"action", "profile"}})["data"], (json{{"uuid", id}, {"username", "rs1"}, {"email", "r@x.test"}}));
  // Without PermChangeUsername the user name stays; a missing e-mail address clears it.
  ASSERT_EQ(rs.send({{"action", "update-profile"}, {"item", {{"uuid", "someone"}, {"username", "renamed"}}}}),
            success());
  EXPECT_EQ(rs.send({{"action", "profile"}})["data"], (json{{"uuid", id}, {"username", "rs1"}, {"email", ""}}));
  EXPECT_EQ(rs.send({{"action", "update-profile"}, {"item", {{"password", "weak"}}}}),
            error_reply("Password is not strong enough"));
  // A strong password is stored and works for the next login.
  ASSERT_EQ(rs.send({{"action", "update-profile"}, {"item", {{"password", "N3w-Str0ng-Passw0rd"}}}}), success());
  EXPECT_TRUE(LoginUser("rs1", "N3w-Str0ng-Passw0rd", "h"));

  // A System Owner renames itself: the old name finds nobody afterwards.
  EXPECT_EQ(admin.send({{"action", "update-profile"}, {"item", {{"username", " "}}}}), error_reply("Name is empty"));
  // The new name is trimmed to root before it is stored.
  ASSERT_EQ(admin.send({{"action", "update-profile"}, {"item", {{"username", " root "}, {"email", "o@x.test"}}}}),
            success());
  EXPECT_EQ(admin.send({{"action", "profile"}})["data"]["username"], "root");
  EXPECT_FALSE(LoginUser("admin", admin_password, "h"));
  EXPECT_TRUE(LoginUser("root", admin_password, "h"));
  // A reseller's name is taken, so a System Owner cannot rename itself to it. The check below
  // shows the refused rename left root working.
  EXPECT_EQ(admin.send({{"action", "update-profile"}, {"item", {{"username", "rs1"}}}}),
            error_reply("Name must be unique"));
  EXPECT_TRUE(LoginUser("root", admin_password, "h"));
}

TEST_F(ResellersTest, ASessionWithoutAStoredUserHasNoProfileToChange) {
  AddApiKey("app", "key-text", 2);
  // A key login yields a session whose user name has no stored user row, which is why the
  // profile's uuid is empty.
  auto s = LoginUserByKey("key-text", "h");
  ASSERT_TRUE(s);
  Connection key = connect();
  ASSERT_EQ(key.send({{"action", "authenticate"}, {"session_id", s->id}})["status"], "success");
  EXPECT_EQ(key.send({{"action", "profile"}})["data"], (json{{"uuid", ""}, {"username", s->username}, {"email", ""}}));
  // The password is checked first.
  EXPECT_EQ(key.send({{"action", "update-profile"}, {"item", {{"password", "weak"}}}}),
            error_reply("Password is not strong enough"));
  // With a valid password or none, the update is rejected, because no stored user exists to
  // change.
  EXPECT_EQ(key.send({{"action", "update-profile"}, {"item", {{"email", "k@x.test"}}}}), rejected());
  EXPECT_EQ(connect().send({{"action", "profile"}}), rejected());
}

}  // namespace
}  // namespace vo
