// The web front adapter on a real configuration tree in a temporary directory,
// with the real file system and a real store; the host domain comes from fake
// host facts and the reload goes to a recording shell.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "host/shell.h"
#include "kit/kit.h"
#include "kit/seeded_store.h"
#include "kit/tenant_fixture.h"
#include "local/local_apache.h"
#include "local/local_fs.h"
#include "store/whitelists.h"

namespace vo {
namespace {

std::string golden(const std::string& name) {
  const char* dir = std::getenv("VO_TEST_DATA");
  std::string here = __FILE__;
  std::string path = (dir && *dir) ? std::string(dir) + "/apache/" + name
                                   : here.substr(0, here.rfind('/')) + "/../data/apache/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Records each Exec; answers with `result`.
class RecordingShell : public testing::UnfakedShell {
 public:
  struct Run {
    std::optional<std::string> input;
    std::string program;
    Args args;
  };
  std::vector<Run> runs;
  ShellResult result;

  ShellResult Exec(const std::optional<std::string>& in, const std::string& program, const Args& args) override {
    runs.push_back({in, program, args});
    return result;
  }
};

class ApacheTest : public testing::TenantStoreTest {
 protected:
  void SetUp() override {
    TenantStoreTest::SetUp();
    saved_shell_ = shell;
    shell = &recording_shell;
    fs = &local_fs;  // the base puts its own back afterwards
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(available.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(enabled.c_str(), 0755), 0);
  }
  void TearDown() override {
    shell = saved_shell_;
    TenantStoreTest::TearDown();
  }

  // A stored tenant whose whitelist entries enable the web service for each
  // address (entry identifiers in the order given); returns its identifier.
  std::string tenant(const std::string& name, const std::string& ip, const std::vector<std::string>& web = {}) {
    std::string id = name + "-id";
    sql("insert into containers(uuid, name, ip4_address) values (?,?,?)", {id, name, ip});
    WhitelistServices services = GetWhitelistServices();
    Whitelist entries;
    for (size_t i = 0; i < web.size(); ++i) {
      WhitelistEntry e{id + "-w" + std::to_string(i), "", web[i], {}};
      for (const auto& s : services) e.enabled.push_back(s.name == "Web");
      entries.push_back(e);
    }
    SetTenantWhitelist(id, services, entries);
    return id;
  }
  // The host whitelist: one web-enabled entry per address, and one SSH-only entry.
  void host_whitelist(const std::vector<std::string>& web) {
    std::vector<HostWhitelistEntry> entries;
    for (const auto& a : web) entries.push_back({0, "web", a, false, true});
    entries.push_back({0, "ssh only", "203.0.113.9", true, false});
    SetHostWhitelist(entries);
  }

  static bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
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
  static std::string link_of(const std::string& path) {
    char buffer[512];
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? "" : std::string(buffer, static_cast<size_t>(n));
  }
  std::string site(const std::string& name) const { return available + "/container-" + name + ".conf"; }
  std::string link(const std::string& name) const { return enabled + "/container-" + name + ".conf"; }

  std::string root = dir / "apache2";
  std::string available = root + "/sites-available";
  std::string enabled = root + "/sites-enabled";
  std::string includes = root + "/includes";
  std::string whitelist_include = includes + "/000-qorn-whitelist.conf";
  LocalFS local_fs;
  RecordingShell recording_shell;
  LocalApache adapter{root};

 private:
  Shell* saved_shell_ = nullptr;
};

TEST_F(ApacheTest, SiteTextIsTheTemplateForEachAllowList) {
  struct Case {
    const char* what;
    std::vector<std::string> tenant_web;
    std::vector<std::string> host_web;
    std::string fqdn2;
    const char* golden;
  };
  std::vector<Case> cases = {
      {"two tenant addresses, one host address",
       {"192.0.2.10", "198.51.100.0/24"},
       {"203.0.113.5"},
       "",
       "restricted.conf"},
      {"the same with a second host domain",
       {"192.0.2.10", "198.51.100.0/24"},
       {"203.0.113.5"},
       "example.org",
       "restricted-fqdn2.conf"},
      {"an entry 0.0.0.0/0 lifts the restriction", {"192.0.2.10", "0.0.0.0/0"}, {"203.0.113.5"}, "", "open.conf"},
      {"an entry 0.0.0.0 lifts it too", {"0.0.0.0"}, {"203.0.113.5"}, "example.org", "open-fqdn2.conf"},
      {"a host address alone restricts nothing", {}, {"203.0.113.5"}, "", "open.conf"},
      {"no entries at all: open", {}, {}, "example.org", "open-fqdn2.conf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sql("delete from containers");
    std::string id = tenant("t1", "10.199.9.11", c.tenant_web);
    host_whitelist(c.host_web);
    store->fqdn2 = c.fqdn2;
    adapter.GenerateVirtualHost(id);
    EXPECT_EQ(read(site("t1")), golden(c.golden));
    EXPECT_EQ(mode_of(site("t1")), 0644u);
    EXPECT_EQ(link_of(link("t1")), "../sites-available/container-t1.conf");
  }
}

TEST_F(ApacheTest, HostWhitelistIncludeListsTheWebAddressesInOrder) {
  host_whitelist({"203.0.113.5", "2001:db8::/32"});
  adapter.GenerateHostWhitelist();
  EXPECT_EQ(read(whitelist_include), golden("host-whitelist.conf"));
  EXPECT_EQ(mode_of(whitelist_include), 0644u);
  EXPECT_EQ(mode_of(includes), 0755u);

  // No web address left: the include goes, the directory stays.
  host_whitelist({});
  adapter.GenerateHostWhitelist();
  EXPECT_FALSE(exists(whitelist_include));
  EXPECT_TRUE(exists(includes));
}

TEST_F(ApacheTest, HostWhitelistWithoutWebAddressesMakesNoIncludesDirectory) {
  host_whitelist({});
  adapter.GenerateHostWhitelist();
  EXPECT_FALSE(exists(includes));
}

TEST_F(ApacheTest, IncludesDirectoryIsSearchableAndAnUnsearchableOneIsRepaired) {
  adapter.GenerateAliasConfig("example.org");
  EXPECT_EQ(mode_of(includes), 0755u);
  EXPECT_EQ(read(includes + "/000-qorn-alias.conf"), "ServerAlias example.org\n");
  EXPECT_EQ(mode_of(includes + "/000-qorn-alias.conf"), 0644u);

  ASSERT_EQ(::chmod(includes.c_str(), 0644), 0);
  adapter.GenerateAliasConfig("");
  EXPECT_EQ(mode_of(includes), 0755u);
  EXPECT_FALSE(exists(includes + "/000-qorn-alias.conf"));

  ASSERT_EQ(::chmod(includes.c_str(), 0644), 0);
  host_whitelist({"203.0.113.5"});
  adapter.GenerateHostWhitelist();
  EXPECT_EQ(mode_of(includes), 0755u);

  // A directory someone keeps private on purpose stays as it is.
  ASSERT_EQ(::chmod(includes.c_str(), 0700), 0);
  adapter.GenerateHostWhitelist();
  EXPECT_EQ(mode_of(includes), 0700u);
}

TEST_F(ApacheTest, UnknownTenantWritesNothingAndRaisesNothing) {
  adapter.GenerateVirtualHost("no-such-tenant");
  adapter.GenerateVirtualHost("");
  EXPECT_FALSE(exists(site("no-such-tenant")));
  struct stat st {};
  ASSERT_EQ(::stat(available.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);  // still empty
}

TEST_F(ApacheTest, TenantWithoutAddressGetsNoSiteAndLosesItsOldOne) {
  std::string id = tenant("t1", "10.199.9.11", {"192.0.2.10"});
  adapter.GenerateVirtualHost(id);
  ASSERT_TRUE(exists(site("t1")) && exists(link("t1")));

  sql("update containers set ip4_address = '' where uuid = ?", {id});
  adapter.GenerateVirtualHost(id);
  EXPECT_FALSE(exists(site("t1")));
  EXPECT_FALSE(exists(link("t1")));

  // The scan and the start enable the site right after: a link to no site
  // leaves the tenant unconfigured (the link's target is missing).
  adapter.EnableSite("t1");
  auto [st, error] = local_fs.Stat(link("t1"));
  EXPECT_TRUE(IsNotExist(error));
}

TEST_F(ApacheTest, EveryTenantGetsItsSiteWhateverItsStatus) {
  tenant("t1", "10.199.9.11");
  tenant("t2", "10.199.9.12", {"192.0.2.10"});
  tenant("t3", "");
  sql("update containers set status = 'stopped' where name = 't2'");
  host_whitelist({"203.0.113.5"});
  adapter.GenerateVirtualHosts();
  EXPECT_EQ(read(site("t1")), golden("open.conf"));
  EXPECT_NE(read(site("t2")).find("\t\t\tRequire ip 192.0.2.10 203.0.113.5\n"), std::string::npos);
  EXPECT_NE(read(site("t2")).find("\"http://10.199.9.12/\""), std::string::npos);
  EXPECT_EQ(link_of(link("t2")), "../sites-available/container-t2.conf");
  EXPECT_FALSE(exists(site("t3")));
  EXPECT_FALSE(exists(link("t3")));
}

TEST_F(ApacheTest, EnableReplacesALinkThatPointsElsewhere) {
  ASSERT_EQ(::symlink("../sites-available/other.conf", link("t1").c_str()), 0);
  adapter.EnableSite("t1");
  EXPECT_EQ(link_of(link("t1")), "../sites-available/container-t1.conf");
  adapter.EnableSite("t1");
  EXPECT_EQ(link_of(link("t1")), "../sites-available/container-t1.conf");
}

TEST_F(ApacheTest, RemoveTakesSiteAndLinkAndAcceptsWhatIsGone) {
  std::string id = tenant("t1", "10.199.9.11");
  adapter.GenerateVirtualHost(id);
  adapter.RemoveSite("t1");
  EXPECT_FALSE(exists(site("t1")));
  EXPECT_FALSE(exists(link("t1")));
  adapter.RemoveSite("t1");
  adapter.DisableSite("t1");
}

// A failing file step raises its error after its debug line, and the steps
// after it are not taken.
TEST_F(ApacheTest, FileFailuresAreRaisedAfterTheirDebugLines) {
  struct Case {
    const char* what;
    std::function<void(testing::Faulty<FS>&)> plan;
    std::function<void()> action;
    std::string line;  // "" for none
    std::function<void(testing::Faulty<FS>&)> check = nullptr;
  };
  std::string id;
  std::vector<Case> cases = {
      {"writing the site", [](auto& f) { testing::FailNth(f, &FS::WriteFile, 1); },
       [&] { adapter.GenerateVirtualHost(id); }, "Error generating virtual host for t1: injected failure",
       [](auto& f) { EXPECT_EQ(f.calls(&FS::Symlink), 0); }},
      {"making the link", [](auto& f) { testing::FailNth(f, &FS::Symlink, 1); },
       [&] { adapter.GenerateVirtualHost(id); }, "Error enabling virtual host for t1: injected failure"},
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
    sql("delete from containers");
    std::system(("rm -rf '" + includes + "' " + available + "/* " + enabled + "/*").c_str());
    id = tenant("t1", "10.199.9.11");
    testing::Faulty<FS> faulty(&local_fs);
    fs = &faulty;
    c.plan(faulty);
    bool was = log::debug.exchange(true);
    std::vector<std::string> lines;
    std::string message;
    {
      testing::Capture debug(false);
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
      EXPECT_TRUE(lines[0].ends_with(" " + c.line)) << lines[0];
    }
    if (c.check) c.check(faulty);
  }
}

// Texts that would change what the configuration says are refused before
// anything is written.
TEST_F(ApacheTest, TextThatWouldChangeTheConfigurationIsRefused) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string message;
  };
  std::vector<Case> cases = {
      {"a second host domain with a line break", [&] { store->fqdn2 = "example.org\nInclude /tmp/x"; },
       "invalid second host domain \"example.org\\nInclude /tmp/x\""},
      {"a tenant address with a blank", [&] { sql("update containers set ip4_address = '10.0.0.1 evil'"); },
       "invalid tenant address \"10.0.0.1 evil\""},
      {"a tenant address that is a network", [&] { sql("update containers set ip4_address = '10.0.0.0/24'"); },
       "invalid tenant address \"10.0.0.0/24\""},
      {"a stored web address that is not one",
       [&] { sql("update container_whitelists set address = '192.0.2.10\n</Location>'"); },
       "invalid web whitelist address \"192.0.2.10\\n</Location>\""},
      {"a stored host address that is not one", [&] { sql("update host_services set address = 'all' where http = 1"); },
       "invalid host whitelist address \"all\""},
      {"a tenant name that is a path", [&] { sql("update containers set name = '../t1'"); },
       "invalid tenant name \"../t1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sql("delete from containers");
    sql("delete from container_whitelists");
    store->fqdn2 = "";
    std::string id = tenant("t1", "10.199.9.11", {"192.0.2.10"});
    host_whitelist({"203.0.113.5"});
    c.prepare();
    EXPECT_EQ(testing::raised([&] { adapter.GenerateVirtualHost(id); }), c.message);
    EXPECT_EQ(testing::raised([&] { adapter.GenerateVirtualHosts(); }), c.message);
    EXPECT_FALSE(exists(site("t1")));
    EXPECT_FALSE(exists(link("t1")));
  }
  sql("update host_services set address = 'all' where http = 1");
  EXPECT_EQ(testing::raised([&] { adapter.GenerateHostWhitelist(); }), "invalid host whitelist address \"all\"");
  EXPECT_FALSE(exists(whitelist_include));
  EXPECT_FALSE(exists(includes));
  EXPECT_EQ(testing::raised([&] { adapter.GenerateAliasConfig("a.example\nInclude /tmp/x"); }),
            "invalid second host domain \"a.example\\nInclude /tmp/x\"");
  EXPECT_FALSE(exists(includes));
  EXPECT_EQ(testing::raised([&] { adapter.RemoveSite("../../apache2"); }), "invalid tenant name \"../../apache2\"");
}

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
  EXPECT_EQ(text.rfind("AH00526: Syntax error on line 2 of container-x.conf:\\n\\x1b[31mInvalid command\\n", 0), 0u)
      << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_LT(text.size(), 2200u);
  EXPECT_NE(text.find("more bytes)"), std::string::npos);
}

}  // namespace
}  // namespace vo
