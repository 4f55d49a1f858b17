// What the fuzz targets share: the input as text, and a store started on a
// fresh SQLite file in a private temporary directory with every host adapter
// unfaked (each call raises "not faked"), so that whatever an input reaches
// fails the way a host failure does and nothing touches the machine.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/util.h"
#include "kit/fakes.h"
#include "kit/unfaked.h"
#include "store/db.h"
#include "store/init.h"

namespace vo::fuzz {

inline std::string_view text_of(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A SIP proxy whose dial plan rebuild succeeds and does nothing.
class QuietKamailio : public testing::UnfakedKamailio {
 public:
  void ApplyDID(bool, const DialPlan&) override {}
};

// A tenant row straight into the table; returns its identifier.
inline std::string add_tenant(const std::string& name) {
  std::string uuid = Util::CreateUUID();
  db->begin([&](Tx& tx) { exec(tx, "insert into containers (uuid, name) values (?,?)", {uuid, name}); });
  return uuid;
}

// The process-wide store and host fakes, made once per process; the
// temporary directory goes when the process exits.
struct FuzzStore {
  FuzzStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vo-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    static std::string removed;
    removed = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removed, ec);
    });
    // The start-up objects stay reachable, for the leak checker.
    originals = {vo::db,  vo::fs,     vo::apache, vo::firewall,   vo::kamailio,
                 vo::lxc, vo::radius, vo::shell,  vo::host_system};
    vo::fs = &files;
    vo::apache = &web;
    vo::firewall = &rules;
    vo::kamailio = &sip;
    vo::lxc = &containers;
    vo::radius = &radius_client;
    vo::shell = &commands;
    vo::host_system = &host;
    store.fname = dir + "/vo.db";
    store.state_dir = dir;
    vo::db = &store;
    // The structured records of the actions would only slow the run.
    log::SetStructuredOutput(std::fopen("/dev/null", "w"));
    Init(store.fname);
    admin_password = files.files[dir + "/init_password"].data;
    if (!admin_password.empty() && admin_password.back() == '\n') admin_password.pop_back();
    add_tenant("alpha");
    add_tenant("beta");
  }

  std::vector<const void*> originals;
  std::string dir;
  std::string admin_password;
  DB store;
  testing::FakeFS files;
  testing::FakeApache web;
  testing::UnfakedFirewall rules;
  QuietKamailio sip;
  testing::UnfakedLXC containers;
  testing::UnfakedRadius radius_client;
  testing::UnfakedShell commands;
  testing::UnfakedSystem host;
};

inline FuzzStore& fuzz_store() {
  static FuzzStore* instance = new FuzzStore();
  return *instance;
}

}  // namespace vo::fuzz
