// The benchmark servers' store: the real host adapters, the store's start-up
// on the file given, and the System Owner "bench" (password "Bench-pass-1")
// to log in with, made unless the store has it already. The structured
// records (logins, audit) go nowhere.
#pragma once

#include <cstdio>
#include <string>

#include "app/host_adapters.h"
#include "core/log.h"
#include "store/init.h"
#include "store/users.h"

namespace vo::bench {

inline constexpr const char* kBenchUser = "bench";
inline constexpr const char* kBenchPassword = "Bench-pass-1";

inline void open_bench_store(const std::string& file) {
  log::SetStructuredOutput(std::fopen("/dev/null", "w"));
  InstallHostAdapters();
  Init(file);
  if (!UserWithUsername(kBenchUser)) {
    User user;
    user.role = 1;
    user.username = kBenchUser;
    user.displayname = "Bench";
    CreateUser(user, kBenchPassword);
  }
}

}  // namespace vo::bench
