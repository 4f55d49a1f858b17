// The web front adapter on a real configuration tree in a temporary directory,
// with the real file system; the reload goes to a recording shell. What it is
// handed to write is decided in plan/site.h (tests/unit/plan/site_test.cc).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "host/shell.h"
#include "kit/golden.h"
#include "kit/kit.h"
#include "kit/store_fixture.h"
#include "local/local_apache.h"
#include "local/local_fs.h"

namespace vo {
namespace {

std::string golden(const std::string& name) { return testing::ApacheGolden(name); }

// Records each Exec; answers with `result`.
class RecordingShell : public testing::UnfakedShell {
 public:
  struct Run {
    std::optional<std::string> input;
    std::string program;
    Args args;
  };
  std::vector<Run> runs;
  // Starts default-constructed; the reload tests set it to a ShellError, which every later Exec
  // then returns until it is changed again.
  ShellResult result;

  // The run is pushed before `result` is returned, so a test sees the call even when the answer is
  // a failure.
  ShellResult Exec(const std::optional<std::string>& in, const std::string& program, const Args& args) override {
    runs.push_back({in, program, args});
    return result;
  }
};

// Builds an apache2 tree with sites-available and sites-enabled under a fresh temporary directory,
// but no includes directory, so tests can see whether the adapter makes it. For the test's
// lifetime the global shell and fs point at the recording shell and the real file system.
class ApacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops before any mkdir if the temporary directory could not be made.
    ASSERT_FALSE(dir.path().empty());
    // Root comes first because mkdir makes no parents; the two children would fail without it.
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(available.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(enabled.c_str(), 0755), 0);
  }

  // lstat does not follow links, so a dangling link still counts as existing; the removal tests
  // rely on this to prove the link itself is gone.
  static bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  // Keeps the permission, setuid, setgid and sticky bits and drops the type bits, so a directory's
  // 040755 compares as 0755.
  static unsigned mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // readlink writes no terminating NUL, so the length it returns builds the string; a missing path
  // or a non-link gives "".
  static std::string link_of(const std::string& path) {
    char buffer[512];
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? "" : std::string(buffer, static_cast<size_t>(n));
  }
  // The site file and its enabling link share the name container-<name>.conf and differ only in
  // directory.
  std::string site(const std::string& name) const { return available + "/container-" + name + ".conf"; }
  std::string link(const std::string& name) const { return enabled + "/container-" + name + ".conf"; }

  testing::TempDir dir;
  std::string root = dir / "apache2";
  std::string available = root + "/sites-available";
  std::string enabled = root + "/sites-enabled";
  std::string includes = root + "/includes";
  std::string whitelist_include = includes + "/000-qorn-whitelist.conf";
  LocalFS local_fs;
  RecordingShell recording_shell;
  // Members are built in declaration order, so `root` is already set when the adapter is
  // constructed from it.
  LocalApache adapter{root};
  // A ready site for tests that care about files and links, not about the text.
  const VirtualHost t1{"t1", golden("open.conf")};

 private:
  // The swaps are declared after the shell and file system they point to, so they are destroyed
  // first and put the globals back before those objects go.
  testing::ScopedSwap<Shell*> shell_swap_{shell, &recording_shell};
  testing::ScopedSwap<FS*> fs_swap_{fs, &local_fs};
};

TEST_F(ApacheTest, TheSiteIsWrittenAsHandedAndEnabled) {
  // The same tenant is written twice, so the second pass also proves that an existing site file
  // and an existing link are replaced without error. The expected link target is relative, so it
  // resolves from sites-enabled.
  for (const char* text : {"restricted-fqdn2.conf", "open.conf"}) {
    SCOPED_TRACE(text);
    adapter.GenerateVirtualHost({"t1", golden(text)});
    EXPECT_EQ(read(site("t1")), golden(text));
    EXPECT_EQ(mode_of(site("t1")), 0644u);
    EXPECT_EQ(link_of(link("t1")), "../sites-available/container-t1.conf");
  }
}

TEST_F(ApacheTest, HostWhitelistIncludeIsWrittenAsHandedAndRemovedWithoutAText) {
  adapter.GenerateHostWhitelist(golden("host-whitelist.conf"));
  EXPECT_EQ(read(whitelist_include), golden("host-whitelist.conf"));
  EXPECT_EQ(mode_of(whitelist_include), 0644u);
  // The includes directory is made by the adapter on first use, searchable by the web server.
  EXPECT_EQ(mode_of(includes), 0755u);

  // No web address left: the include goes, the directory stays.
  adapter.GenerateHostWhitelist(std::nullopt);
  EXPECT_FALSE(exists(whitelist_include));
  EXPECT_TRUE(exists(includes));
}

// A nullopt text only removes; it never creates the includes directory just to find nothing there.
TEST_F(ApacheTest, HostWhitelistWithoutATextMakesNoIncludesDirectory) {
  adapter.GenerateHostWhitelist(std::nullopt);
  EXPECT_FALSE(exists(includes));
}

// Mode 0644 removes the search bit from the directory. Each alias and whitelist call brings it
// back to 0755, but a 0700 directory is kept. The repair therefore does not set 0755 on every
// directory.
TEST_F(ApacheTest, IncludesDirectoryIsSearchableAndAnUnsearchableOneIsRepaired) {
  adapter.GenerateAliasConfig("example.org");
  EXPECT_EQ(mode_of(includes), 0755u);
  // The alias file holds a single ServerAlias line for the given domain; an empty domain removes
  // it.
  EXPECT_EQ(read(includes + "/000-qorn-alias.conf"), "ServerAlias example.org\n");
  EXPECT_EQ(mode_of(includes + "/000-qorn-alias.conf"), 0644u);

  ASSERT_EQ(::chmod(includes.c_str(), 0644), 0);
  adapter.GenerateAliasConfig("");
  EXPECT_EQ(mode_of(includes), 0755u);
  EXPECT_FALSE(exists(includes + "/000-qorn-alias.conf"));

  ASSERT_EQ(::chmod(includes.c_str(), 0644), 0);
  adapter.GenerateHostWhitelist(golden("host-whitelist.conf"));
  EXPECT_EQ(mode_of(includes), 0755u);

  // A directory someone keeps private on purpose stays as it is.
  ASSERT_EQ(::chmod(includes.c_str(), 0700), 0);
  adapter.GenerateHostWhitelist(golden("host-whitelist.conf"));
  EXPECT_EQ(mode_of(includes), 0700u);
}

// A nullopt text removes both the site file and its link.
TEST_F(ApacheTest, ASiteWithoutATextIsNoSiteAndTakesTheOldOne) {
  adapter.GenerateVirtualHost(t1);
  ASSERT_TRUE(exists(site("t1")) && exists(link("t1")));

  adapter.GenerateVirtualHost({"t1", std::nullopt});
  EXPECT_FALSE(exists(site("t1")));
  EXPECT_FALSE(exists(link("t1")));

  // The scan and the start enable the site right after: a link to no site
  // leaves the tenant unconfigured (the link's target is missing).
  adapter.EnableSite("t1");
  // Stat follows the link, as fs_test shows, so a link to a removed site reports not-exist rather
  // than success.
  auto [st, error] = local_fs.Stat(link("t1"));
  EXPECT_TRUE(IsNotExist(error));
}

// A link already pointing at another file is replaced; the second EnableSite shows that a correct
// link is kept.
TEST_F(ApacheTest, EnableReplacesALinkThatPointsElsewhere) {
  ASSERT_EQ(::symlink("../sites-available/other.conf", link("t1").c_str()), 0);
  adapter.EnableSite("t1");
  EXPECT_EQ(link_of(link("t1")), "../sites-available/container-t1.conf");
  adapter.EnableSite("t1");
  EXPECT_EQ(link_of(link("t1")), "../sites-available/container-t1.conf");
}

// The second RemoveSite and the DisableSite run on paths that are already gone; any raise would
// fail the test.
TEST_F(ApacheTest, RemoveTakesSiteAndLinkAndAcceptsWhatIsGone) {
  adapter.GenerateVirtualHost(t1);
  adapter.RemoveSite("t1");
  EXPECT_FALSE(exists(site("t1")));
  EXPECT_FALSE(exists(link("t1")));
  adapter.RemoveSite("t1");
  adapter.DisableSite("t1");
}

// A failing file step raises its error after its debug line, and the steps
// after it are not taken.
TEST_F(ApacheTest, FileFailuresAreRaisedAfterTheirDebugLines) {
  // `plan` arms a failure in the faulty file system, `action` triggers it, `line` is the expected
  // ending of the one debug line mentioning a virtual host, and `check` inspects the call counts
  // afterwards.
  struct Case {
    const char* what;
    std::function<void(testing::Faulty<FS>&)> plan;
    std::function<void()> action;
    std::string line;  // "" for none
    std::function<void(testing::Faulty<FS>&)> check = nullptr;
  };
  // The Remove numbering shows that RemoveSite takes the link (call 1) before the site file (call
  // 2). A failed site write makes no Symlink call. A failed Chmod on an unsearchable includes
  // directory stops the alias file from being written, and it logs no virtual host line.
  std::vector<Case> cases = {
      {"writing the site", [](auto& f) { testing::FailNth(f, &FS::WriteFile, 1); },
       [&] { adapter.GenerateVirtualHost(t1); }, "Error generating virtual host for t1: injected failure",
       [](auto& f) { EXPECT_EQ(f.calls(&FS::Symlink), 0); }},
      {"making the link", [](auto& f) { testing::FailNth(f, &FS::Symlink, 1); },
       [&] { adapter.GenerateVirtualHost(t1); }, "Error enabling virtual host for t1: injected failure"},
      {"removing the link", [](auto& f) { testing::FailNth(f, &FS::Remove, 1); }, [&] { adapter.RemoveSite("t1"); },
       "Error disabling virtual host for t1: injected failure"},
      {"removing the site", [](auto& f) { testing::FailNth(f, &FS::Remove, 2); }, [&] { adapter.RemoveSite("t1"); },
       "Error removing virtual host for t1: injected failure"},
      {"repairing the includes directory", [](auto& f) { testing::FailNth(f, &FS::Chmod, 1); },
       [&] {
         ASSERT_EQ(::mkdir(includes.c_str(), 0644), 0);
         adapter.GenerateAliasConfig("example.org");
       },
       "", [&](auto&) { EXPECT_FALSE(exists(includes + "/000-qorn-alias.conf")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what earlier cases left, including the includes directory, so the last case can make
    // it fresh with mode 0644.
    std::system(("rm -rf '" + includes + "' " + available + "/* " + enabled + "/*").c_str());
    testing::Faulty<FS> faulty(&local_fs);
    // The global is pointed at the faulty wrapper by hand and reset at 218, before the ASSERT at
    // 223 can return early and leave it in place.
    fs = &faulty;
    c.plan(faulty);
    // Debug logging is forced on so the debug lines are emitted; the previous setting is put back
    // afterwards.
    bool was = log::debug.exchange(true);
    std::vector<std::string> lines;
    std::string message;
    {
      testing::Capture debug(false);
      // `raised` returns the message of what the action threw; every case expects the injected
      // text unchanged.
      message = testing::raised(c.action);
      for (const auto& line : debug.lines())
        if (line.find("virtual host") != std::string::npos) lines.push_back(line);
    }
    log::debug = was;
    fs = &local_fs;
    EXPECT_EQ(message, "injected failure");
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      // The captured lines carry a prefix before the message, so only the ending is compared.
      EXPECT_TRUE(lines[0].ends_with(" " + c.line)) << lines[0];
    }
    if (c.check) c.check(faulty);
  }
}

// Names and domains that would change what the configuration says, or where
// its files go, are refused before anything is written.
TEST_F(ApacheTest, ANameOrDomainThatWouldChangeTheConfigurationIsRefused) {
  // Both a write and a nullopt removal validate the name first, so a path-like name never reaches
  // the file system.
  EXPECT_EQ(testing::raised([&] {
              adapter.GenerateVirtualHost({"../t1", golden("open.conf")});
            }),
            "invalid tenant name \"../t1\"");
  EXPECT_EQ(testing::raised([&] {
              adapter.GenerateVirtualHost({"../../apache2", std::nullopt});
            }),
            "invalid tenant name \"../../apache2\"");
  struct stat st {};
  ASSERT_EQ(::stat(available.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);  // still empty
  // A newline in the domain would add a second directive line; it is refused before the includes
  // directory is even made.
  EXPECT_EQ(testing::raised([&] { adapter.GenerateAliasConfig("a.example\nInclude /tmp/x"); }),
            "invalid second host domain \"a.example\\nInclude /tmp/x\"");
  EXPECT_FALSE(exists(includes));
  EXPECT_EQ(testing::raised([&] { adapter.RemoveSite("../../apache2"); }), "invalid tenant name \"../../apache2\"");
}

// The reload runs `systemctl reload apache2` with no standard input. A failing shell result is
// raised as the same ShellError, with its exit code and stderr kept intact.
TEST_F(ApacheTest, ApplyReloadsApacheThroughSystemctl) {
  adapter.Apply();
  ASSERT_EQ(recording_shell.runs.size(), 1u);
  EXPECT_FALSE(recording_shell.runs[0].input);
  EXPECT_EQ(recording_shell.runs[0].program, "systemctl");
  EXPECT_EQ(recording_shell.runs[0].args, (Args{"reload", "apache2"}));

  recording_shell.result = ShellError("exit status 1", 1, "AH00526: Syntax error on line 3");
  try {
    adapter.Apply();
    ADD_FAILURE() << "Apply did not raise";
  } catch (const ShellError& e) {
    EXPECT_STREQ(e.what(), "exit status 1");
    EXPECT_EQ(e.ExitCode(), 1);
    EXPECT_EQ(e.Stderr(), "AH00526: Syntax error on line 3");
  }
}

// A successful reload writes no record. A failed one writes exactly one error record, whose stderr
// field has line ends and escape bytes written out as text and is cut below 2200 characters. A
// "more bytes)" marker shows that the 10000 extra bytes were dropped.
TEST_F(ApacheTest, AFailedReloadWritesWhyIntoTheErrorRecord) {
  testing::Capture records(true);
  adapter.Apply();
  EXPECT_TRUE(records.records().empty());

  // Apache's own words, with a line end and a terminal escape, and far more than a record should hold.
  std::string why = "AH00526: Syntax error on line 2 of container-x.conf:\n\x1b[31mInvalid command\n";
  recording_shell.result = ShellError("exit status 1", 1, why + std::string(10000, 'x'));
  EXPECT_EQ(testing::raised([&] { adapter.Apply(); }), "exit status 1");
  auto written = records.records();
  ASSERT_EQ(written.size(), 1u);
  auto r = written[0];
  EXPECT_EQ(r["level"], "ERROR");
  EXPECT_EQ(r["msg"], "Failed to reload Apache");
  EXPECT_EQ(r["category"], "CONFIGURATION");
  EXPECT_EQ(r["event"], "web-front-reload-failed");
  EXPECT_EQ(r["error"], "exit status 1");
  std::string text = r["stderr"];
  // rfind with position 0 checks for a prefix: the escaped start of stderr must come first.
  EXPECT_EQ(text.rfind("AH00526: Syntax error on line 2 of container-x.conf:\\n\\x1b[31mInvalid command\\n", 0), 0u)
      << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_LT(text.size(), 2200u);
  EXPECT_NE(text.find("more bytes)"), std::string::npos);
}

}  // namespace
}  // namespace vo
