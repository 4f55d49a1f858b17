#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "local/helper_group.h"
#include "local/local_shell.h"

namespace vo {
namespace {

using std::chrono::seconds;

// The start time (field 22 of /proc/PID/stat) of a running process.
std::string start_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  return field;
}

std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  in >> id;
  return id;
}

// A helper of the server: `sleep 30`, started as every host program is.
pid_t start_helper() {
  ChildProcess child = StartProcess("sleep", {"30"}, SpawnOptions{});
  return child.pid;
}

bool runs(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

// The number of a process that has ended: a child started and reaped.
pid_t ended_process() {
  ChildProcess child = StartProcess("true", {}, SpawnOptions{});
  EXPECT_FALSE(WaitProcess(child.pid));
  return child.pid;
}

class HelperGroup : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/vo-helper-group-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    dir_ = folder;
    record_ = dir_ + "/helper-group";
  }
  void TearDown() override {
    EndHelperGroup();
    for (pid_t pid : helpers_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  // This process's group, started as a server starts it, with one helper running in it.
  pid_t group_with_helper() {
    HelperSweep sweep = TakeOverHelperGroup(record_, seconds(5));
    EXPECT_EQ(sweep.found, 0);
    EXPECT_FALSE(sweep.error) << ToText(sweep.error);
    pid_t group = HelperGroupID();
    EXPECT_GT(group, 0);
    pid_t helper = start_helper();
    helpers_.push_back(helper);
    EXPECT_EQ(::getpgid(helper), group);
    return group;
  }

  void write_record(const std::string& text) { std::ofstream(record_, std::ios::trunc) << text; }

  std::string dir_, record_;
  std::vector<pid_t> helpers_;
};

TEST_F(HelperGroup, TheNextStartEndsWhatAKilledServerLeftRunning) {
  pid_t group = group_with_helper();
  pid_t helper = helpers_.back();
  // The server that recorded the group has ended (killed): its number names no process now.
  write_record(boot_id() + " " + std::to_string(group) + " " + start_time(group) + " " +
               std::to_string(ended_process()) + " 1\n");

  HelperSweep sweep = TakeOverHelperGroup(record_, seconds(5));
  EXPECT_EQ(sweep.found, 2);  // the holder and the helper
  EXPECT_TRUE(sweep.ended);
  EXPECT_FALSE(sweep.running);
  EXPECT_FALSE(sweep.error) << ToText(sweep.error);
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  helpers_.pop_back();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_EQ(::waitpid(group, &status, 0), group);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  // This start's own group, recorded, with the helpers started from now on.
  pid_t own = HelperGroupID();
  EXPECT_GT(own, 0);
  EXPECT_NE(own, group);
  EXPECT_EQ(::getpgid(own), own);
  pid_t next = start_helper();
  helpers_.push_back(next);
  EXPECT_EQ(::getpgid(next), own);
  std::ifstream in(record_);
  std::string boot, holder;
  in >> boot >> holder;
  EXPECT_EQ(boot, boot_id());
  EXPECT_EQ(holder, std::to_string(own));
}

TEST_F(HelperGroup, WhatMayNotBeThePreviousServersHelpersIsLeftRunning) {
  struct Case {
    const char* name;
    std::string record;  // of the running group G; "{G}" and "{GS}" stand for its number and start time
    bool running;        // the recorded server still runs
    bool error;
  };
  const std::string parent = std::to_string(::getppid());
  const std::vector<Case> cases = {
      {"the recorded server still runs", boot_id() + " {G} {GS} " + parent + " " + start_time(::getppid()), true,
       false},
      {"the group's number now names another process", boot_id() + " {G} 1 " + std::to_string(ended_process()) + " 1",
       false, false},
      {"recorded at another boot of the host", "00000000-0000-0000-0000-000000000000 {G} {GS} 2 1", false, false},
      {"not a record", "{G} {GS} killed", false, true},
      {"an empty record", "", false, true},
  };
  for (const auto& c : cases) {
    EndHelperGroup();
    std::filesystem::remove(record_);
    pid_t group = group_with_helper();
    pid_t helper = helpers_.back();
    std::string text = c.record;
    for (auto [mark, value] : {std::pair<std::string, std::string>{"{GS}", start_time(group)},
                               std::pair<std::string, std::string>{"{G}", std::to_string(group)}}) {
      for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
    }
    write_record(text);
    HelperSweep sweep = TakeOverHelperGroup(record_, seconds(5));
    EXPECT_EQ(sweep.found, 0) << c.name;
    EXPECT_EQ(sweep.running, c.running) << c.name;
    EXPECT_EQ(sweep.error.has_value(), c.error) << c.name << ": " << ToText(sweep.error);
    EXPECT_TRUE(runs(helper)) << c.name;
    // The old group is this test's to end.
    ::kill(-group, SIGKILL);
    ::waitpid(group, nullptr, 0);
  }
}

// A record that is a directory can be neither read as one nor replaced: both
// failures are reported, and the failed rename keeps its errno.
TEST_F(HelperGroup, AStartThatCannotRecordItsGroupSaysWhyWithTheSystemsErrno) {
  ASSERT_TRUE(std::filesystem::create_directory(record_));
  HelperSweep sweep = TakeOverHelperGroup(record_, seconds(5));
  ASSERT_TRUE(sweep.error);
  EXPECT_EQ(sweep.error->message(),
            "the helper group record " + record_ + " is not one; cannot rename " + record_ + ".new: is a directory");
  EXPECT_EQ(sweep.error->errno_value(), EISDIR);
  EXPECT_TRUE(sweep.ended);
  EXPECT_EQ(HelperGroupID(), 0) << "a group that is not recorded is not kept";
}

TEST(HelperRule, AProcessIsAHelperOnlyWhenTheRecordedServerCanHaveStartedIt) {
  struct Case {
    const char* name;
    unsigned long long process_start;
    pid_t process_session;
    unsigned long long server_start;
    pid_t server_session;
    bool helper;
  };
  const Case cases[] = {
      {"started after the server, in its session", 500, 40, 400, 40, true},
      {"started with the server", 400, 40, 400, 40, true},
      {"started before the server", 399, 40, 400, 40, false},
      {"in another session", 500, 41, 400, 40, false},
      {"a record without the session", 500, 41, 400, 0, true},
      {"a record without the session, started before", 300, 41, 400, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MayBeHelperOf(c.process_start, c.process_session, c.server_start, c.server_session), c.helper) << c.name;
  }
}

TEST_F(HelperGroup, ACleanEndRemovesTheRecordOfItsGroup) {
  pid_t group = group_with_helper();
  pid_t helper = helpers_.back();
  ASSERT_TRUE(std::filesystem::exists(record_));
  EndHelperGroup();
  EXPECT_FALSE(std::filesystem::exists(record_));
  EXPECT_EQ(HelperGroupID(), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  helpers_.pop_back();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_NE(::getpgid(group), group);

  // A record that another server wrote over it meanwhile stays.
  group = group_with_helper();
  const std::string other = boot_id() + " " + std::to_string(group) + " 1 " + std::to_string(ended_process()) + " 1\n";
  write_record(other);
  EndHelperGroup();
  std::ifstream in(record_);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, other);
}

// The group's number taken by a group the recorded server cannot have
// started (its leader ended): its processes are left running.
TEST_F(HelperGroup, OnlyWhatTheRecordedServerCanHaveStartedIsKilled) {
  struct Case {
    const char* name;
    std::string server_start;    // "{HS}": later than the helper started
    std::string server_session;  // appended to the record when not empty
    bool killed;
  };
  const std::string session = std::to_string(::getsid(0));
  const std::vector<Case> cases = {
      {"started before the recorded server", "{HS}", "", false},
      {"in another session than the recorded server's", "1", std::to_string(::getsid(0) == 1 ? 2 : 1), false},
      {"started after the recorded server, in its session", "1", session, true},
  };
  for (const auto& c : cases) {
    EndHelperGroup();
    std::filesystem::remove(record_);
    pid_t group = group_with_helper();
    pid_t helper = helpers_.back();
    std::string server_start = c.server_start;
    if (server_start == "{HS}") server_start = std::to_string(std::stoull(start_time(helper)) + 1000000);
    std::string text = boot_id() + " " + std::to_string(group) + " " + start_time(group) + " " +
                       std::to_string(ended_process()) + " " + server_start;
    if (!c.server_session.empty()) text += " " + c.server_session;
    write_record(text + "\n");
    HelperSweep sweep = TakeOverHelperGroup(record_, seconds(5));
    EXPECT_FALSE(sweep.error) << c.name << ": " << ToText(sweep.error);
    EXPECT_TRUE(sweep.ended) << c.name;
    EXPECT_EQ(sweep.found, c.killed ? 2 : 0) << c.name;
    if (c.killed) {
      ASSERT_EQ(::waitpid(helper, nullptr, 0), helper) << c.name;
      helpers_.pop_back();
      ::waitpid(group, nullptr, 0);
    } else {
      EXPECT_TRUE(runs(helper)) << c.name;
      ::kill(-group, SIGKILL);
      ::waitpid(group, nullptr, 0);
    }
  }
}

}  // namespace
}  // namespace vo
