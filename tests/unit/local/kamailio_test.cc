/*
 * Tests KamailioReloads, which runs kamcmd's dispatcher, domain and dialplan reloads, with kamcmd
 * played by fakes swapped in for the global shell. Time is a FakeTime whose clock and sleep each
 * KamailioReloads is built with. Kamcmd answers from a script and records each command.
 * LimitedKamcmd adds a per-module refusal in the 5 whole seconds after a run and records when each
 * try ran, so the tests can check both the order and the waiting. The reloads keep which modules
 * are due from one call to the next: all of them at first, then whatever was asked for or marked
 * by Due and has not yet run. A last test checks that LocalKamailio's domain operations return the
 * database connection error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/kit.h"
#include "local/kamailio_reload.h"
#include "local/local_kamailio.h"

namespace vo {
namespace {

using testing::ScopedSwap;

// A clock that only the reloads' sleeps move, from 0.3 s into second 1000.
struct FakeTime {
  // Second 1000 of the fake clock; tests stamp other clients' reloads relative to it, such as
  // kStart - 1 for a reload in second 999.
  static constexpr std::time_t kStart = 1000;
  // Starts 300 ms into the second, so a 5 s step followed by a 700 ms step lands exactly on second
  // 1006.0, and waits can be checked to the millisecond.
  const std::chrono::system_clock::time_point start =
      std::chrono::system_clock::from_time_t(kStart) + std::chrono::milliseconds(300);
  std::chrono::system_clock::time_point now = start;

  // Seconds since start as a double; the limit tests compare waits and try times against it.
  double elapsed() const { return std::chrono::duration<double>(now - start).count(); }
  KamailioReloads::Clock clock() {
    // Captures this, so the FakeTime must outlive every KamailioReloads built from it; each test
    // declares the time first.
    return [this] { return now; };
  }
  KamailioReloads reloads() {
    // The reloads' sleep only advances now, so a wait costs no real time and shows up exactly in
    // elapsed().
    return KamailioReloads(clock(), [this](std::chrono::system_clock::duration d) { now += d; });
  }
};

// Plays kamcmd: answers each command with a scripted output and result.
class Kamcmd : public testing::UnfakedShell {
 public:
  // Keyed by the single kamcmd argument. A command missing here gets empty output and no error,
  // which counts as a success.
  std::map<std::string, std::pair<std::string, ShellResult>> answers;
  std::vector<std::string> runs;

  std::pair<std::string, ShellResult> Output(const std::optional<std::string>& in, const std::string& program,
                                             const Args& args) override {
    // kamcmd must be run with no input and exactly one argument, the reload command, and that
    // argument is what runs records.
    EXPECT_FALSE(in.has_value());
    EXPECT_EQ(program, "kamcmd");
    EXPECT_EQ(args.size(), 1u);
    runs.push_back(args.at(0));
    auto it = answers.find(args.at(0));
    // Unscripted commands succeed silently, which is why each case scripts only the answer it
    // tests.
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
  // Each case's runs shows where the sequence stopped: a failing module ends the reload, so the
  // modules after it never run.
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
    FakeTime time;
    KamailioReloads reloads = time.reloads();
    // A refusal's message is the command followed by its error line with the newline removed; a
    // failed run keeps the shell error's own message.
    Error e = reloads.Reload(kReloadAll);
    EXPECT_EQ(e ? e->message() : "", c.error) << c.name;
    EXPECT_EQ(kamcmd.runs, c.runs) << c.name;
  }
}

using namespace std::chrono_literals;

// Plays Kamailio's own limit: the dispatcher and dialplan modules refuse a
// reload in the 5 whole seconds after the one they last ran, as a stock
// Kamailio does; other clients' reloads are stamped into `ran`.
class LimitedKamcmd : public testing::UnfakedShell {
 public:
  explicit LimitedKamcmd(FakeTime& time) : time_(time) {}
  // The last accepted second for each command; tests simulate other clients' reloads by stamping
  // entries here directly.
  std::map<std::string, std::time_t> ran;
  std::vector<std::pair<std::string, double>> runs;  // command, seconds since the start
  // The dispatcher's refusal text. The dialplan's text is fixed, so only the dispatcher can be
  // given a refusal that the reloads should not wait for.
  std::string refusal = "Ongoing reload";

  std::pair<std::string, ShellResult> Output(const std::optional<std::string>&, const std::string&,
                                             const Args& args) override {
    const std::string& command = args.at(0);
    runs.emplace_back(command, time_.elapsed());
    const std::time_t now = std::chrono::system_clock::to_time_t(time_.now);
    auto last = ran.find(command);
    // Refuses while the last run is within 5 whole seconds. If it ran at 1005, then at now 1009
    // the test 1005 > 1004 holds and the reload is refused; at now 1010 the test 1005 > 1005 fails
    // and the reload succeeds. The domain module is never limited.
    if (command != "domain.reload" && last != ran.end() && last->second > now - 5) {
      return {"error: 500 - " + (command == "dialplan.reload" ? std::string("ongoing reload") : refusal) + "\n",
              std::nullopt};
    }
    // Only accepted runs restamp, so a refusal does not push the limit further out.
    ran[command] = now;
    return {"Ok.\n", std::nullopt};
  }

 private:
  FakeTime& time_;
};

// Drops the timestamps so that only the sequence of commands is compared.
std::vector<std::string> commands(const LimitedKamcmd& kamcmd) {
  std::vector<std::string> out;
  for (const auto& run : kamcmd.runs) out.push_back(run.first);
  return out;
}

TEST(KamailioReload, AReloadSoonAfterTheLastWaitsOutTheRestOfTheLimitInsteadOfBeingRefused) {
  struct Case {
    std::string name;
    unsigned first, second;
    double waited;  // seconds the second reload waited
    std::vector<std::string> second_runs;
  };
  // The first reload ends 0.3 s into a second and the next one is asked for
  // 0.7 s later: Kamailio takes it 5 whole seconds after the first.
  const std::vector<Case> cases = {
      {"the dial plan twice", kReloadDialplan, kReloadDialplan, 4.02, {"dialplan.reload"}},
      {"the dispatcher twice", kReloadDispatcher | kReloadDomain, kReloadDispatcher, 4.02, {"dispatcher.reload"}},
      {"another module at once", kReloadDispatcher | kReloadDomain, kReloadDialplan, 0, {"dialplan.reload"}},
      {"the domains have no limit", kReloadDomain, kReloadDomain, 0, {"domain.reload"}},
  };
  for (const Case& c : cases) {
    FakeTime time;
    LimitedKamcmd kamcmd(time);
    ScopedSwap use_shell(shell, &kamcmd);
    KamailioReloads reloads = time.reloads();
    // Every module runs at second 1000, so after the 5 s step the reload of c.first below is clear
    // of the limit.
    ASSERT_FALSE(reloads.Reload(kReloadAll)) << c.name;  // every module is due at first
    time.now += 5s;
    // Runs c.first at 1005.3, which stamps second 1005 in the fake.
    ASSERT_FALSE(reloads.Reload(c.first)) << c.name;
    time.now += 700ms;
    // Now exactly 1006.0. The fake refuses a dispatcher or dialplan reload until second 1010, so a
    // 4.02 s wait lands 20 ms into that second. A single entry in second_runs shows the reloads
    // waited instead of trying and being refused.
    const double asked = time.elapsed();
    kamcmd.runs.clear();
    EXPECT_FALSE(reloads.Reload(c.second)) << c.name;
    EXPECT_EQ(commands(kamcmd), c.second_runs) << c.name;
    EXPECT_NEAR(time.elapsed() - asked, c.waited, 0.001) << c.name;
  }
}

TEST(KamailioReload, ARefusalForAnotherClientsReloadIsTriedAgainEachSecondForTwiceTheLimit) {
  struct Case {
    std::string name;
    std::string refusal;
    bool keeps_reloading;  // the other client reloads again before each try
    std::string error;
    std::vector<double> tries;
  };
  // Start at 1001.3 with the dispatcher stamped at 999: the fake refuses until second 1004, and
  // each retry comes 20 ms past the next second (0.72 s after asking is 1002.02).
  const std::vector<Case> cases = {
      // The other client reloaded in second 999; this process asks at 1001.3
      // and Kamailio takes it from second 1004 on.
      {"taken at the first second it may", "Ongoing reload", false, "", {0, 0.72, 1.72, 2.72}},
      {"a proxy that keeps refusing is the failure after 10 s",
       "Ongoing reload",
       true,
       "dispatcher.reload: error: 500 - Ongoing reload",
       {0, 0.72, 1.72, 2.72, 3.72, 4.72, 5.72, 6.72, 7.72, 8.72, 9.72}},
      {"another refusal is no reason to wait",
       "Dispatcher reload failed",
       false,
       "dispatcher.reload: error: 500 - Dispatcher reload failed",
       {0}},
  };
  for (const Case& c : cases) {
    FakeTime time;
    time.now += 1s;
    LimitedKamcmd kamcmd(time);
    kamcmd.refusal = c.refusal;
    kamcmd.ran["dispatcher.reload"] = FakeTime::kStart - 1;
    ScopedSwap use_shell(shell, &kamcmd);
    // Built directly so that the sleep can also restamp the dispatcher after each wait, playing
    // another client that reloads before every retry.
    KamailioReloads reloads(time.clock(), [&](std::chrono::system_clock::duration d) {
      time.now += d;
      if (c.keeps_reloading) kamcmd.ran["dispatcher.reload"] = std::chrono::system_clock::to_time_t(time.now);
    });
    const double asked = time.elapsed();
    Error e = reloads.Reload(kReloadDispatcher);
    EXPECT_EQ(e ? e->message() : "", c.error) << c.name;
    std::vector<double> tries;
    for (const auto& run : kamcmd.runs) {
      // Times are rounded to hundredths relative to the request, as the cases list them.
      if (run.first == "dispatcher.reload") tries.push_back(std::round((run.second - asked) * 100) / 100);
    }
    EXPECT_EQ(tries, c.tries) << c.name;
  }
}

TEST(KamailioReload, AFailedOrSkippedReloadStaysDueAndRunsWithTheNextReload) {
  Kamcmd kamcmd;
  ScopedSwap use_shell(shell, &kamcmd);
  FakeTime time;
  KamailioReloads reloads = time.reloads();
  // At start every module is due, whatever is asked for.
  ASSERT_FALSE(reloads.Reload(kReloadDomain));
  // Asking for the domains alone still runs all three modules, in the fixed order dispatcher,
  // domain, dialplan, because every module starts due.
  EXPECT_EQ(kamcmd.runs, (std::vector<std::string>{"dispatcher.reload", "domain.reload", "dialplan.reload"}));

  kamcmd.runs.clear();
  kamcmd.answers["domain.reload"] = {"error: 500 - Domain reload failed\n", std::nullopt};
  // The domain reload fails before the dial plan's turn, so the dial plan, though asked for, never
  // runs and stays due.
  Error e = reloads.Reload(kReloadDomain | kReloadDialplan);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message(), "domain.reload: error: 500 - Domain reload failed");
  EXPECT_EQ(kamcmd.runs, std::vector<std::string>{"domain.reload"});

  // The dial plan's rows were written before the failure: they are reread now.
  kamcmd.runs.clear();
  kamcmd.answers.clear();
  time.now += 10s;
  // Asking for the dispatcher also runs the domains and the dial plan that the failed reload left
  // due; the 10 s step clears any wait.
  ASSERT_FALSE(reloads.Reload(kReloadDispatcher));
  EXPECT_EQ(kamcmd.runs, (std::vector<std::string>{"dispatcher.reload", "domain.reload", "dialplan.reload"}));

  kamcmd.runs.clear();
  time.now += 10s;
  ASSERT_FALSE(reloads.Reload(kReloadDialplan));
  // Everything due has now run, so only the module asked for runs.
  EXPECT_EQ(kamcmd.runs, std::vector<std::string>{"dialplan.reload"});
}

TEST(KamailioReload, ModulesMarkedDueWithoutAReloadRunWithTheNextReloadOnce) {
  Kamcmd kamcmd;
  ScopedSwap use_shell(shell, &kamcmd);
  FakeTime time;
  KamailioReloads reloads = time.reloads();
  ASSERT_FALSE(reloads.Reload(kReloadAll));  // what is due at start
  // Writes without reload for many tenants mark the modules; nothing runs.
  for (int i = 0; i < 20; ++i) reloads.Due(kReloadDispatcher | kReloadDomain);
  reloads.Due(kReloadDialplan);
  kamcmd.runs.clear();
  time.now += 10s;
  ASSERT_FALSE(reloads.Reload(kReloadDomain));
  EXPECT_EQ(kamcmd.runs, (std::vector<std::string>{"dispatcher.reload", "domain.reload", "dialplan.reload"}));

  kamcmd.runs.clear();
  time.now += 10s;
  ASSERT_FALSE(reloads.Reload(kReloadDomain));
  EXPECT_EQ(kamcmd.runs, std::vector<std::string>{"domain.reload"}) << "taken once";

  // A failed reload keeps what was marked due for the next one.
  reloads.Due(kReloadDispatcher);
  kamcmd.runs.clear();
  kamcmd.answers["dispatcher.reload"] = {"error: 500 - Dispatcher reload failed\n", std::nullopt};
  // The dispatcher, marked due, runs first and fails, so the domain reload asked for here never
  // runs, and both modules stay due.
  ASSERT_TRUE(reloads.Reload(kReloadDomain));
  kamcmd.answers.clear();
  time.now += 10s;
  // Reload(0) asks for nothing new yet still runs what is due; the first entry in runs is the
  // failed try above.
  ASSERT_FALSE(reloads.Reload(0));
  EXPECT_EQ(kamcmd.runs, (std::vector<std::string>{"dispatcher.reload", "dispatcher.reload", "domain.reload"}));
}

TEST(KamailioDomains, AnUnreachableDatabaseIsTheOperationsErrorAndNothingIsReloaded) {
  testing::UnfakedShell no_shell;
  ScopedSwap use_shell(shell, &no_shell);
  // A MySQL socket path that cannot exist makes every query fail to connect.
  LocalKamailio adapter(MysqlDsn{"root", "", "/nonexistent/mysqld.sock", "kamailio"});
  // Operations that return an Error are listed directly, and those that throw are turned into one
  // by AsError, so a single loop checks all seven.
  for (Error e :
       {AsError([&] { adapter.CreateDomain("acme", "example.com", "10.199.0.5"); }), adapter.RemoveDomain("acme"),
        AsError([&] { adapter.RenameDomain("acme", "b", "example.com"); }), adapter.GetDomain("acme").error,
        AsError([&] { adapter.CreateDomainRows("acme", "example.com", "10.199.0.5"); }),
        adapter.RemoveDomainRows("acme"), AsError([&] { (void)adapter.TenantNames(); })}) {
    ASSERT_TRUE(e);
    // Error 2002 is the MySQL client's failure to connect through the socket; each operation's
    // error must carry that text.
    EXPECT_NE(e->message().find("Error 2002"), std::string::npos) << e->message();
  }
  // A failed look-up returns an empty domain alongside its error.
  EXPECT_EQ(adapter.GetDomain("acme").domain, "");
}

}  // namespace
}  // namespace vo
