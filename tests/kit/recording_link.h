// A console connection's link that keeps what the hub sends it: each text as
// sent and as logged, and how many times the hub closed it. Lives as long as
// the Client that holds it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "server/client.h"

namespace vo::testing {

class RecordingLink : public ClientLink {
 public:
  void Send(std::string text, std::string log_text) override {
    std::lock_guard lock(mutex);
    sent.push_back(std::move(text));
    logged.push_back(std::move(log_text));
  }
  void Close() override { ++closes; }

  std::mutex mutex;
  std::vector<std::string> sent;
  std::vector<std::string> logged;
  int closes = 0;
};

}  // namespace vo::testing
