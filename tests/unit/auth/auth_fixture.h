// A seeded store with the sessions installed, an empty console action table,
// a fixed clock, an administration key, and both logs captured. Connections
// are Clients with a recording link; frames go through the hub's own
// dispatcher.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/admin_proof.h"
#include "capture.h"
#include "core/log.h"
#include "core/util.h"
#include "kit/recording_link.h"
#include "kit/seeded_store.h"
#include "kit/swap.h"
#include "server/hub.h"
#include "server/sessions.h"

namespace vo::testing {

// One console connection with its recorded replies.
struct Connection {
  std::shared_ptr<RecordingLink> link;
  std::shared_ptr<Client> client;

  // Sends one frame and returns the reply it produced (null when none).
  nlohmann::json send(nlohmann::json frame) {
    size_t before = link->sent.size();
    hub().handle_frame(client, frame.dump());
    if (link->sent.size() == before) return nullptr;
    EXPECT_EQ(link->sent.size(), before + 1) << "more than one reply";
    return nlohmann::json::parse(link->sent.back());
  }
};

class AuthTest : public SeededStore {
 protected:
  void SetUp() override {
    SeededStore::SetUp();
    InstallSessions();
    ClearConsoleActions();
    ForgetAcceptedNonces();
    now = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50));
    SetSessionClock([this] { return now; });
    AdminKey key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    Util::SetAdminKey(key);
    admin_password = fake_fs.files[db->state_dir + "/init_password"].data;
    if (!admin_password.empty() && admin_password.back() == '\n') admin_password.pop_back();
  }
  void TearDown() override {
    log::debug = false;
    SetSessionClock(nullptr);
    ClearConsoleActions();
    SeededStore::TearDown();
  }

  Connection connect(const std::string& address = "10.0.0.7") {
    Connection c;
    c.link = std::make_shared<RecordingLink>();
    c.client = std::make_shared<Client>("c" + std::to_string(++clients_), address, c.link);
    return c;
  }

  // A fresh valid administration proof merged into the frame.
  nlohmann::json with_proof(nlohmann::json frame) {
    auto [nonce, token, error] = Util::GenerateResetToken();
    EXPECT_FALSE(error);
    frame["nonce"] = nonce;
    frame["token"] = token;
    return frame;
  }

  // The structured records so far as JSON texts, without their "time".
  std::vector<std::string> records_without_time() {
    std::vector<std::string> out;
    for (auto r : records.records()) {
      r.erase("time");
      out.push_back(r.dump());
    }
    return out;
  }

  std::chrono::system_clock::time_point now;
  std::string admin_password;
  // Both logs for the test's lifetime.
  Capture records{true};
  Capture debug{false};

 private:
  // InstallSessions replaces both; they come back when the test ends.
  ScopedSwap<ClientSessions*> keep_sessions_{client_sessions};
  ScopedSwap<Duration> keep_timeout_{session_idle_timeout};
  int clients_ = 0;
};

}  // namespace vo::testing
