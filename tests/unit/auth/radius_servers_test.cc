// The RADIUS server list: validation messages, stored positions, kept secrets.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/decode.h"
#include "kit/seeded_store.h"
#include "server/request_members.h"
#include "store/init.h"
#include "store/radius_servers.h"

namespace vo {
namespace {

class RadiusServersTest : public testing::SeededStore {};

// Every server gets the same address and an empty authentication mode, which the validation
// accepts.
RadiusServer server(const std::string& name, const std::string& secret = "s",
                    std::map<std::string, std::string> vsas = {}) {
  return RadiusServer{name, "10.0.0.1", secret, "", std::move(vsas)};
}

TEST_F(RadiusServersTest, ValidationMessagesAndNothingChanged) {
  // Stored first, so each refused list below can be checked to have left this one untouched.
  SetRadiusServers({server("keep")});
  struct Case {
    std::vector<RadiusServer> list;
    std::string message;
  };
  RadiusServer no_address = server("a");
  no_address.address = "";
  RadiusServer bad_method = server("a");
  // Only the modes "plain", "chap" and the empty auto mode pass; "pap" is refused.
  bad_method.authentication = "pap";
  for (const Case& c : {
           Case{{server("a"), server("a")}, "Server name must be unique"},
           Case{{no_address}, "Server address is required"},
           Case{{server("new", " \t")}, "Shared secret is required"},
           Case{{bad_method}, "Invalid authentication method"},
           Case{{server("a", "s", {{"9-", "v"}})}, "Vendor-specific attribute formatted incorrectly"},
           Case{{server("a", "s", {{"9--1", "v"}})}, "Vendor-specific attribute formatted incorrectly"},
           Case{{server("a", "s", {{"x9", "v"}})}, "Vendor-specific attribute formatted incorrectly"},
       }) {
    try {
      SetRadiusServers(c.list);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const WrappedError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    // A refused list must not replace the stored one, even in part.
    ASSERT_EQ(RadiusServers().size(), 1u);
    EXPECT_EQ(RadiusServers()[0].name, "keep");
  }
}

TEST_F(RadiusServersTest, PositionsWithGapsAndAttributesStayAttached) {
  // The nameless middle entry is not stored, but "three" still gets id 2, so ids are list
  // positions; the VSA with an empty key is dropped too.
  SetRadiusServers({server("one", "s1", {{"9-1", "a"}}), server(""), server("three", "s3", {{"311", "b"}, {"", "x"}})});
  EXPECT_EQ(count("select count(*) from radius_servers where id = 0 and name = 'one'"), 1);
  EXPECT_EQ(count("select count(*) from radius_servers where id = 2 and name = 'three'"), 1);
  EXPECT_EQ(count("select count(*) from radius_vsas where server_id = 2 and key = '311'"), 1);
  // One row for "one" and one for "three"; the empty-key attribute left no row.
  EXPECT_EQ(count("select count(*) from radius_vsas"), 2);
  // The loader reads the same back.
  db->begin([](Tx& tx) { load_radius_servers(tx); });
  auto servers = RadiusServers();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[1].vsas, (std::map<std::string, std::string>{{"311", "b"}}));
  // A list sent back without secrets keeps them.
  SetRadiusServers({server("one", ""), server("three", "  ")});
  servers = RadiusServers();
  EXPECT_EQ(servers[0].shared_secret, "s1");
  EXPECT_EQ(servers[1].shared_secret, "s3");
  // An empty list removes every server.
  SetRadiusServers({});
  EXPECT_TRUE(RadiusServers().empty());
}

// Every text is trimmed, VSA keys and values included, except the shared secret, whose spaces are
// kept as given.
TEST_F(RadiusServersTest, RequestServersAreTrimmed) {
  auto list = DecodeRadiusServers(nlohmann::json::parse(
      R"([{"name":" a ","address":" h:1 ","shared_secret":" x ","authentication":" chap ","vsas":{" 1 ":" v "}}])"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "a");
  EXPECT_EQ(list[0].address, "h:1");
  EXPECT_EQ(list[0].shared_secret, " x ");
  EXPECT_EQ(list[0].authentication, "chap");
  EXPECT_EQ(list[0].vsas, (std::map<std::string, std::string>{{"1", "v"}}));
  // A member of the wrong JSON type is an error, not a silent default.
  EXPECT_THROW(DecodeRadiusServers(nlohmann::json::parse(R"([{"name":1}])")), WrappedError);
  // Names equal after trimming are duplicates.
  auto twins = DecodeRadiusServers(nlohmann::json::parse(
      R"([{"name":"a","address":"h","shared_secret":"s"},{"name":" a","address":"h","shared_secret":"s"}])"));
  // Decoding keeps both entries; the save refuses them once their trimmed names are compared.
  EXPECT_THROW(SetRadiusServers(twins), WrappedError);
}

}  // namespace
}  // namespace vo
