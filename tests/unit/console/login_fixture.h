// The login fixture with the console's login and key actions registered.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/auth_fixture.h"
#include "console/login.h"

namespace vo::testing {

class ConsoleLoginTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    RegisterLoginActions();
  }

  // Logs in on the connection; returns the session identifier.
  std::string login(Connection& c, const std::string& username, const std::string& password) {
    nlohmann::json reply = c.send({{"action", "authenticate"}, {"username", username}, {"password", password}});
    EXPECT_EQ(reply["status"], "success") << reply.dump();
    return reply["data"].value("session_id", "");
  }
};

}  // namespace vo::testing
