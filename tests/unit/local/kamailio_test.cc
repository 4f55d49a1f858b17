#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/kit.h"
#include "local/local_kamailio.h"

namespace vo {
namespace {

using testing::ScopedSwap;

// Plays kamcmd: answers each command with a scripted output and result.
class Kamcmd : public testing::UnfakedShell {
 public:
  std::map<std::string, std::pair<std::string, ShellResult>> answers;
  std::vector<std::string> runs;

  std::pair<std::string, ShellResult> Output(const std::optional<std::string>& in, const std::string& program,
                                             const Args& args) override {
    EXPECT_FALSE(in.has_value());
    EXPECT_EQ(program, "kamcmd");
    EXPECT_EQ(args.size(), 1u);
    runs.push_back(args.at(0));
    auto it = answers.find(args.at(0));
    if (it == answers.end()) return {"", std::nullopt};
    return it->second;
  }
};

TEST(KamailioReload, RunsTheThreeReloadsInOrderAndStopsAtTheFirstFailure) {
  struct Case {
    std::string name;
    std::map<std::string, std::pair<std::string, ShellResult>> answers;
    std::vector<std::string> runs;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"all succeed",
       {{"dispatcher.reload", {"Ok. Dispatcher successfully reloaded.\n", std::nullopt}}},
       {"dispatcher.reload", "domain.reload", "dialplan.reload"},
       ""},
      {"a refusal with exit status 0 fails",
       {{"domain.reload", {"error: 500 - Domain reload failed\n", std::nullopt}}},
       {"dispatcher.reload", "domain.reload"},
       "domain.reload: error: 500 - Domain reload failed"},
      {"a refusal after other output fails",
       {{"dialplan.reload", {"{\n}\nerror: 500 - Dialplan Reload Failed\n", std::nullopt}}},
       {"dispatcher.reload", "domain.reload", "dialplan.reload"},
       "dialplan.reload: error: 500 - Dialplan Reload Failed"},
      {"a failed run fails with its exit status",
       {{"dispatcher.reload", {"", ShellError("exit status 255", 255, "connect: no such file or directory")}}},
       {"dispatcher.reload"},
       "exit status 255"},
      {"the word error elsewhere is no refusal",
       {{"dispatcher.reload", {"Ok. no error: reloaded\n", std::nullopt}}},
       {"dispatcher.reload", "domain.reload", "dialplan.reload"},
       ""},
  };
  for (const Case& c : cases) {
    Kamcmd kamcmd;
    kamcmd.answers = c.answers;
    ScopedSwap use_shell(shell, &kamcmd);
    Error e = ReloadKamailio();
    EXPECT_EQ(e ? e->message() : "", c.error) << c.name;
    EXPECT_EQ(kamcmd.runs, c.runs) << c.name;
  }
}

TEST(KamailioDomains, AnUnreachableDatabaseIsTheOperationsErrorAndNothingIsReloaded) {
  testing::UnfakedShell no_shell;
  ScopedSwap use_shell(shell, &no_shell);
  LocalKamailio adapter(MysqlDsn{"root", "", "/nonexistent/mysqld.sock", "kamailio"});
  for (Error e : {adapter.CreateKamailioDomain("acme", "example.com", "10.199.0.5"),
                  adapter.RemoveKamailioDomain("acme"), adapter.KamailioRenameDomain("acme", "b", "example.com"),
                  adapter.KamailioGetDomain("acme").error}) {
    ASSERT_TRUE(e);
    EXPECT_NE(e->message().find("Error 2002"), std::string::npos) << e->message();
  }
  EXPECT_EQ(adapter.KamailioGetDomain("acme").domain, "");
}

}  // namespace
}  // namespace vo
