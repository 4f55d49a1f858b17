/*
 * Drives LocalFirewall.Apply against a shell that plays iptables and a fake file system. Apply
 * first takes the current rules with iptables-save and hands them to a caller-supplied builder,
 * then loads the result with iptables-restore. After that it writes the boot-time rules file with
 * mode 0664. If the restore is refused or the file write fails, the saved rules are loaded again
 * and the first error is raised. When saved text lacks a table, empty tables are added first, so
 * the roll-back clears what the refused set filled. A last test checks how GetInterfaces filters
 * the host's interfaces and their addresses.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kit/kit.h"
#include "kit/store_fixture.h"
#include "local/local_firewall.h"
#include "plan/firewall_rules.h"

namespace vo {
namespace {

using testing::raised;
using testing::ScopedSwap;

// A saved rule set with both tables, as iptables-save prints it.
const std::string kSaved =
    "*filter\n"
    ":FORWARD ACCEPT [0:0]\n"
    "-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\n"
    "COMMIT\n"
    "*nat\n"
    ":PREROUTING ACCEPT [0:0]\n"
    "COMMIT\n";

// The caller's rule set: the saved one and a line naming its length, so a
// test sees which saved text the adapter handed over.
std::string made_rules(const std::string& saved) {
  // Appending the length means two different saved texts give two different rule sets. The refusal
  // list can then match exactly the set built from one particular saved text.
  return saved + "# made from " + std::to_string(saved.size()) + "\n";
}

// A shell that plays iptables: "iptables-save" prints `saved`, and
// "iptables-restore" refuses the inputs listed in `refuse`; every run is kept.
class IptablesShell : public testing::UnfakedShell {
 public:
  struct Run {
    std::string program;
    std::optional<std::string> input;
  };
  std::string saved;
  ShellResult save_failure;
  std::vector<std::string> refuse;
  std::vector<Run> runs;

  // Restores come through Exec; an input equal to a refused text fails with exit status 2, and any
  // other input succeeds.
  ShellResult Exec(const std::optional<std::string>& in, const std::string& program, const Args&) override {
    runs.push_back({program, in});
    for (const std::string& r : refuse) {
      if (in && *in == r) return ShellError("exit status 2", 2, "iptables-restore: line 9 failed");
    }
    return std::nullopt;
  }
  // iptables-save comes through Output, which returns the configured text together with
  // `save_failure`.
  std::pair<std::string, ShellResult> Output(const std::optional<std::string>& in, const std::string& program,
                                             const Args&) override {
    runs.push_back({program, in});
    return {saved, save_failure};
  }
};

class FirewallApply : public ::testing::Test {
 protected:
  void SetUp() override {
    iptables_.saved = kSaved;
    rules_ = made_rules(kSaved);
  }
  void apply() { firewall_.Apply(made_rules); }
  // Labels each run: "<saved" only when the input is exactly kSaved, "<new" for any other input,
  // and nothing when there is no input.
  std::vector<std::string> programs() const {
    std::vector<std::string> out;
    for (const auto& r : iptables_.runs)
      out.push_back(r.program + (r.input == kSaved ? " <saved" : r.input ? " <new" : ""));
    return out;
  }

  IptablesShell iptables_;
  testing::FakeFS fake_fs;
  // Declared after the fakes, so the swaps are undone before the fakes are destroyed.
  ScopedSwap<Shell*> use_shell_{shell, &iptables_};
  ScopedSwap<FS*> use_fs_{fs, &fake_fs};
  LocalFirewall firewall_;
  std::string rules_;
};

// Normal path: save, then restore of the built set, then the boot file holds the same text.
TEST_F(FirewallApply, LoadsTheNewRulesAndSavesThemForTheNextBoot) {
  apply();
  EXPECT_EQ(programs(), (std::vector<std::string>{"iptables-save", "iptables-restore <new"}));
  EXPECT_EQ(iptables_.runs[1].input, rules_);
  ASSERT_TRUE(fake_fs.files.count(LocalFirewall::kRulesFile));
  EXPECT_EQ(fake_fs.files[LocalFirewall::kRulesFile].data, rules_);
  EXPECT_EQ(fake_fs.files[LocalFirewall::kRulesFile].mode, 0664u);
}

// The boot file is not written after a refusal, so the next boot does not load the refused set.
TEST_F(FirewallApply, ARefusedRuleSetLoadsTheSavedRulesAgainAndRaisesTheRefusal) {
  iptables_.refuse = {rules_};
  EXPECT_EQ(raised([&] { apply(); }), "exit status 2");
  EXPECT_EQ(programs(),
            (std::vector<std::string>{"iptables-save", "iptables-restore <new", "iptables-restore <saved"}));
  EXPECT_FALSE(fake_fs.files.count(LocalFirewall::kRulesFile));
}

TEST_F(FirewallApply, AFailedSaveLoadsAndWritesBackTheSavedRules) {
  // The first write of the new rules fails; the saved rules are then written back.
  struct FailFirstWrite : testing::FakeFS {
    int writes = 0;
    void WriteFile(const std::string& path, const std::string& data, unsigned mode) override {
      if (writes++ == 0) throw NewError("open %s: read-only file system", path);
      FakeFS::WriteFile(path, data, mode);
    }
  } failing;
  std::string message;
  {
    // This inner swap replaces the fixture's file system only until the closing brace.
    ScopedSwap use_fs(fs, &failing);
    message = raised([&] { apply(); });
  }
  // The raised error is the write's own, not anything from the roll-back.
  EXPECT_EQ(message, "open /etc/iptables/rules.v4: read-only file system");
  EXPECT_EQ(programs(),
            (std::vector<std::string>{"iptables-save", "iptables-restore <new", "iptables-restore <saved"}));
  // The roll-back writes the saved rules back over the boot file at the same mode.
  EXPECT_EQ(failing.files[LocalFirewall::kRulesFile].data, kSaved);
  EXPECT_EQ(failing.files[LocalFirewall::kRulesFile].mode, 0664u);
}

// If the current rules cannot be read, nothing is loaded and nothing is written.
TEST_F(FirewallApply, AFailedSaveOfTheCurrentRulesChangesNothing) {
  iptables_.save_failure = ShellError("exit status 1", 1, "iptables-save: permission denied");
  EXPECT_EQ(raised([&] { apply(); }), "exit status 1");
  EXPECT_EQ(programs(), (std::vector<std::string>{"iptables-save"}));
  EXPECT_FALSE(fake_fs.files.count(LocalFirewall::kRulesFile));
}

TEST_F(FirewallApply, AHostWithoutTablesYetGetsBothTablesWithTheTenantsRules) {
  // An empty host, one holding only a warning line, and one with a filter table lacking a final
  // newline. Each must end up with a nat table carrying the qz-nat chain and its PREROUTING jump
  // on ens3. Each must also have exactly one filter table holding the tenant's chain.
  for (const std::string saved : {"", "# Warning: iptables-legacy tables present\n",
                                  "*filter\n:FORWARD ACCEPT [0:0]\n-A INPUT -j ACCEPT\nCOMMIT"}) {
    iptables_.saved = saved;
    iptables_.runs.clear();
    firewall_.Apply([](const std::string& handed) {
      return GenerateFirewallRules(handed, {{"acme", "10.199.0.5", {}, {}}}, "ens3");
    });
    ASSERT_EQ(iptables_.runs.size(), 2u) << saved;
    const std::string loaded = iptables_.runs[1].input.value_or("");
    EXPECT_NE(loaded.find("*nat\n:qz-nat -\n-A PREROUTING -i ens3 -p tcp -j qz-nat "), std::string::npos) << loaded;
    EXPECT_NE(loaded.find("*filter\n"), std::string::npos) << loaded;
    EXPECT_NE(loaded.find(":qz-forward-acme -\n"), std::string::npos) << loaded;
    EXPECT_EQ(loaded.find("*filter\n"), loaded.rfind("*filter\n")) << "one filter table: " << loaded;
    EXPECT_EQ(fake_fs.files[LocalFirewall::kRulesFile].data, loaded);
  }
  // What another program had loaded stays, and comes first.
  EXPECT_EQ(iptables_.runs[1].input->rfind("*filter\n:FORWARD ACCEPT [0:0]\n-A INPUT -j ACCEPT\n", 0), 0u);
}

// Each case pairs saved text with what a roll-back loads. Missing tables are filled in as empty
// "*filter/COMMIT" and "*nat/COMMIT" blocks, and complete saved text is loaded unchanged.
TEST_F(FirewallApply, ARollBackOnAHostWithoutTablesYetEmptiesTheTablesTheRefusedSetFilled) {
  struct Case {
    std::string saved;
    std::string rolled_back;  // what the roll-backs load
  };
  const std::string filter_only = "*filter\n:FORWARD ACCEPT [0:0]\n-A INPUT -j ACCEPT\nCOMMIT\n";
  const std::vector<Case> cases = {
      {"", "*filter\nCOMMIT\n*nat\nCOMMIT\n"},
      {"# Warning: iptables-legacy tables present\n",
       "# Warning: iptables-legacy tables present\n*filter\nCOMMIT\n*nat\nCOMMIT\n"},
      {filter_only, filter_only + "*nat\nCOMMIT\n"},
      {kSaved, kSaved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved);
    iptables_.saved = c.saved;
    // A refused restore, then a failed save of the boot-time file: both roll back.
    for (bool refused : {true, false}) {
      iptables_.runs.clear();
      iptables_.refuse.clear();
      struct FailingWrite : testing::FakeFS {
        void WriteFile(const std::string& path, const std::string&, unsigned) override {
          throw NewError("open %s: read-only file system", path);
        }
      } failing;
      std::optional<ScopedSwap<FS*>> use_fs;
      if (refused) {
        // The refusal is set on made_rules(rolled_back), so it only matches if the builder was
        // handed the completed saved text, not the raw one.
        iptables_.refuse = {made_rules(c.rolled_back)};
      } else {
        use_fs.emplace(fs, &failing);
      }
      EXPECT_NE(raised([&] { apply(); }), "");
      // Three runs: the save, the restore of the new set, and the roll-back restore.
      ASSERT_EQ(iptables_.runs.size(), 3u);
      EXPECT_EQ(iptables_.runs[2].program, "iptables-restore");
      EXPECT_EQ(iptables_.runs[2].input, c.rolled_back);
    }
  }
}

// A builder that throws stops Apply after the save: no restore and no boot file.
TEST_F(FirewallApply, ARuleSetThatCannotBeMadeRaisesBeforeAnythingIsLoaded) {
  EXPECT_EQ(
      raised([&] { firewall_.Apply([](const std::string&) -> std::string { throw NewError("no such table"); }); }),
      "no such table");
  EXPECT_EQ(programs(), (std::vector<std::string>{"iptables-save"}));
  EXPECT_FALSE(fake_fs.files.count(LocalFirewall::kRulesFile));
}

class ListedInterfaces : public testing::UnfakedSystem {
 public:
  std::vector<NetworkInterface> interfaces;
  Error failure;
  std::vector<NetworkInterface> NetworkInterfaces() override {
    // Throws the set error, if any, on every call; otherwise returns the list as given.
    if (failure) throw *failure;
    return interfaces;
  }
};

TEST(FirewallInterfaces, ListTheHostsInterfacesWithTheirIPv4AddressesOnly) {
  ListedInterfaces listed;
  auto iface = [](std::string name, std::vector<InterfaceAddress> addrs) {
    NetworkInterface i;
    i.name = std::move(name);
    i.addrs = std::move(addrs);
    return i;
  };
  // The expected result drops lo, the veth and lxdbr0 entries and every IPv6 address. It keeps
  // interfaces with no IPv4 address, shown as "()", and joins addresses as address/prefix in the
  // order listed.
  listed.interfaces = {iface("lo", {{"127.0.0.1", 8}}),
                       iface("eth0", {{"192.0.2.7", 24}, {"2001:db8::7", 64}, {"198.51.100.1", 24}}),
                       iface("veth1a2b", {{"10.0.0.1", 24}}),
                       iface("lxdbr0", {{"10.199.0.1", 24}}),
                       iface("eth1", {{"fe80::1", 64}}),
                       iface("wg0", {})};
  ScopedSwap use_system(host_system, &listed);
  std::vector<IfaceInfo> got = LocalFirewall().GetInterfaces();
  listed.failure = NewError("route ip+net: permission denied");
  // A listing failure reaches the caller with its message unchanged.
  std::string message = raised([] { LocalFirewall().GetInterfaces(); });

  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "eth0");
  EXPECT_EQ(got[0].addresses, "(192.0.2.7/24,198.51.100.1/24)");
  EXPECT_EQ(got[1].name, "eth1");
  EXPECT_EQ(got[1].addresses, "()");
  EXPECT_EQ(got[2].name, "wg0");
  EXPECT_EQ(got[2].addresses, "()");
  EXPECT_EQ(message, "route ip+net: permission denied");
}

}  // namespace
}  // namespace vo
