// The login fixture with the account and DID routing actions registered, a
// fake SIP proxy, and helpers for resellers, tenants and connections that
// receive pushes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "console/did_routing.h"
#include "console/resellers.h"
#include "kit/swap.h"
#include "login_fixture.h"
#include "store/users.h"
#include "tenants/fake_kamailio.h"

namespace vo::testing {

// Strong enough for every account rule.
inline const std::string kStrongPassword = "Str0ng-Passw0rd!";

class ConsoleTest : public ConsoleLoginTest {
 protected:
  void SetUp() override {
    ConsoleLoginTest::SetUp();
    RegisterResellerActions();
    RegisterDIDRoutingActions();
    admin = connect();
    login(admin, "admin", admin_password);
  }
  void TearDown() override {
    for (const auto& c : listening_) hub().close(c);
    ConsoleLoginTest::TearDown();
  }

  // A stored reseller; returns its identifier.
  std::string add_reseller(const std::string& name, const std::string& password = kStrongPassword) {
    User u;
    u.role = kRoleReseller;
    u.username = name;
    u.displayname = name + " display";
    u.company_name = name + " company";
    return CreateUser(u, password);
  }

  // A connection logged in as `username` (with the strong password unless
  // it is the admin), optionally in the hub's connections to receive pushes.
  Connection logged_in(const std::string& username, bool receives_pushes = false) {
    Connection c = connect();
    login(c, username, username == "admin" ? admin_password : kStrongPassword);
    if (receives_pushes) {
      hub().add_client(c.client);
      listening_.push_back(c.client);
    }
    return c;
  }

  // The messages a connection received after its first `skip` ones.
  static std::vector<nlohmann::json> received(Connection& c, size_t skip = 0) {
    std::lock_guard lock(c.link->mutex);
    std::vector<nlohmann::json> out;
    for (size_t i = skip; i < c.link->sent.size(); ++i) out.push_back(nlohmann::json::parse(c.link->sent[i]));
    return out;
  }

  // The reply's form without its message identifier.
  static nlohmann::json error_reply(const std::string& message) {
    return {{"message_id", 0}, {"status", "error"}, {"message", message}};
  }
  static nlohmann::json rejected() { return {{"message_id", 0}, {"status", "rejected"}}; }
  static nlohmann::json success() { return {{"message_id", 0}, {"status", "success"}}; }

  Connection admin;
  FakeKamailio sip;
  ScopedSwap<Kamailio*> swap{kamailio, &sip};

 private:
  std::vector<std::shared_ptr<Client>> listening_;
};

}  // namespace vo::testing
