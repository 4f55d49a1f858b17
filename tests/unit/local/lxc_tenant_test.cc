// The container adapter's operations inside a tenant, with the commands
// answered by a script (ExecCommand overridden), LXD played by canned replies
// and an in-memory file system: its part of a tenant's first configuration and
// rename (what the tenant operations' steps around it ask of the SIP proxy is
// tested with those steps, in tests/unit/tenants), and the web front's site
// link on that file system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "capture.h"
#include "host/fs.h"
#include "host/shell.h"
#include "host/system.h"
#include "kit/fakes.h"
#include "kit/seeded_store.h"
#include "kit/unfaked.h"
#include "local/local_apache.h"
#include "local/local_lxc.h"
#include "store/db.h"

namespace vo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Command = std::vector<std::string>;

// LXD: GETs of instances and state, file pushes and renames, recorded.
class TinyLxd : public LxdClient {
 public:
  // The socket path is never opened, because RoundTrip below answers every request.
  TinyLxd() : LxdClient("/nonexistent/unix.socket") {}
  // The instances this fake knows, by name, each with the status a GET returns; a name missing
  // here gets LXD's 404.
  std::map<std::string, std::string> instances;  // name -> status
  // The eth0 IPv4 address each state read reports; tests set it empty to play a container that
  // never gets one.
  std::string address = "10.199.0.20";
  // File pushes by unescaped in-container path, each holding the last body written there.
  std::map<std::string, std::string> pushed;  // path -> content
  // Every request as "METHOD target", which lets the address test count state reads.
  std::vector<std::string> asked;

  // File pushes are matched first, because their target also starts with the instance prefix. For
  // a known instance, a POST is a rename that moves the status to the body's new name, a GET of
  // /state returns the address, and any other GET returns the name and status. Everything else,
  // including an unknown name, gets a 404 in LXD's error shape.
  LxdHttpReply RoundTrip(const LxdHttpRequest& r) override {
    asked.push_back(r.method + " " + r.target);
    auto sync = [](const std::string& metadata) {
      return LxdHttpReply{200, {}, R"({"type":"sync","status_code":200,"metadata":)" + metadata + "}"};
    };
    const std::string prefix = "/1.0/instances/";
    if (r.method == "POST" && r.target.find("/files?path=") != std::string::npos) {
      // The path is whatever follows the first '=' in the target, unescaped the way LxdClient
      // escapes segments.
      pushed[LxdClient::UnescapeSegment(r.target.substr(r.target.find('=') + 1))] = r.body;
      return sync("{}");
    }
    if (r.target.rfind(prefix, 0) == 0) {
      std::string rest = r.target.substr(prefix.size());
      bool state = rest.ends_with("/state");
      // Six is the length of "/state".
      std::string name = state ? rest.substr(0, rest.size() - 6) : rest;
      auto it = instances.find(name);
      if (it != instances.end()) {
        if (r.method == "POST") {
          std::string to = json::parse(r.body)["name"];
          instances[to] = it->second;
          instances.erase(name);
          return sync("{}");
        }
        if (!state) return sync(R"({"name":")" + name + R"(","status":")" + it->second + R"("})");
        return sync(R"({"network":{"eth0":{"addresses":[{"family":"inet","address":")" + address +
                    R"(","scope":"global"}]}}})");
      }
    }
    return {404, {}, R"({"type":"error","error":"Not Found","error_code":404})"};
  }
};

// The adapter with every command inside a container answered by `answers`
// (by the command's first word, else its first two); each call is recorded.
class ScriptedTenant : public LocalLXC {
 public:
  explicit ScriptedTenant(std::shared_ptr<LxdClient> c) : LocalLXC(std::move(c)) {}
  std::map<std::string, ExecResult> answers;
  std::vector<Command> commands;
  std::vector<std::string> starts, stops;

  // Records every command, then answers by its first two words before trying its first word alone.
  // That lets "trelk system-name" and "trelk metric" answer differently while "cat" covers every
  // cat. Unscripted commands succeed with empty output.
  ExecResult ExecCommand(const std::string&, const Command& command) override {
    commands.push_back(command);
    std::string two = command.size() > 1 ? command[0] + " " + command[1] : command[0];
    if (auto it = answers.find(two); it != answers.end()) return it->second;
    if (auto it = answers.find(command[0]); it != answers.end()) return it->second;
    return {0, "", std::nullopt};
  }
  // Start and Stop only record the name and change no LXD state; the rename's status move happens
  // in TinyLxd.
  void Start(const std::string& name) override { starts.push_back(name); }
  void Stop(const std::string& name) override { stops.push_back(name); }
};

class FixedSystem : public testing::UnfakedSystem {
 public:
  // The bridge's addresses as GetIPAddresses reports them; removing lxdbr0 makes the look-up throw
  // as the host does for a missing interface.
  std::map<std::string, std::vector<std::string>> addresses = {{"lxdbr0", {"10.199.0.1"}}};
  std::string FQDN() override { return "pbxhost.example.org"; }
  std::vector<std::string> GetIPAddresses(const std::string& name) override {
    auto it = addresses.find(name);
    if (it == addresses.end()) throw NewError("E: could not find interface: no such device");
    return it->second;
  }
};

// A started store: the adapter reads the second host domain from it.
class TenantTest : public testing::SeededStore {
 protected:
  void SetUp() override {
    SeededStore::SetUp();
    // The globals are saved before they are swapped, so TearDown can restore them in the same
    // tuple order.
    saved_ = {fs, host_system, lxc, apache};
    saved_fqdn2_ = db->fqdn2;
    fs = &fs_;
    host_system = &system_;
    // Cleared so every test starts with no second host domain; TearDown puts the saved value back.
    db->fqdn2 = "";
    lxd_ = std::make_shared<TinyLxd>();
    lxd_->instances["acme"] = "Running";
    tenant_ = std::make_unique<ScriptedTenant>(lxd_);
    // A 300 ms address wait keeps the missing-address tests short; the interval test counts reads
    // within it.
    tenant_->set_address_wait(std::chrono::milliseconds(300));
    lxc = tenant_.get();
    // The web front's site checks read through fs, which now points at the in-memory fs_.
    apache = &site_;
  }
  void TearDown() override {
    std::tie(fs, host_system, lxc, apache) = saved_;
    db->fqdn2 = saved_fqdn2_;
    SeededStore::TearDown();
  }
  // An exec that ends with the given code and error text and prints nothing; below, code -1 plays
  // an exec that could not run and code 0 plays a warning.
  static ExecResult fails(int code, const std::string& text) { return {code, "", NewError("%s", text)}; }
  // A successful exec that prints out.
  static ExecResult prints(const std::string& out) { return {0, out, std::nullopt}; }

  testing::FakeFS fs_;
  FixedSystem system_;
  std::shared_ptr<TinyLxd> lxd_;
  std::unique_ptr<ScriptedTenant> tenant_;
  LocalApache site_;
  std::tuple<FS*, System*, LXC*, Apache*> saved_;
  std::string saved_fqdn2_;
};

// The site link that HasSite looks for, for tenant acme.
const char kSite[] = "/etc/apache2/sites-enabled/container-acme.conf";
// The proxy file that Configure and Rename push into the container.
const char kProxyFile[] = "/etc/asterisk/drevane/sip__35-1-proxycfg.conf";

TEST_F(TenantTest, ConfigureStartsTheContainerPushesItsProxyFileUnderTheDomainAndGivesItsAddress) {
  // Configure starts the container and returns the address read from its state.
  EXPECT_EQ(tenant_->Configure("acme", "pbxhost.example.org"), "10.199.0.20");
  EXPECT_THAT(tenant_->starts, ElementsAre("acme"));
  ASSERT_TRUE(lxd_->pushed.count(kProxyFile));
  // The outbound proxy is the bridge address in brackets, and the from-domain is the tenant name
  // under the host domain passed in.
  EXPECT_EQ(lxd_->pushed[kProxyFile],
            "[general](+)\noutboundproxy=[10.199.0.1],force\nfromdomain=acme.pbxhost.example.org\n"
            "[proxy-cfg](!)\n");

  // A second Configure with another domain rewrites the same file.
  EXPECT_EQ(tenant_->Configure("acme", "voice.example.com"), "10.199.0.20");
  EXPECT_THAT(lxd_->pushed[kProxyFile], HasSubstr("fromdomain=acme.voice.example.com\n"));
}

TEST_F(TenantTest, ConfigureRaisesAMissingAddressAfterItsWait) {
  // With no address ever reported, Configure waits out its 300 ms and then throws.
  lxd_->address = "";
  try {
    tenant_->Configure("acme", "pbxhost.example.org");
    ADD_FAILURE() << "no error";
  } catch (const WrappedError& e) {
    EXPECT_THAT(e.what(), HasSubstr("container 'acme' has no IPv4 address"));
  }
}

// The address wait reads the state again every 50 ms or so, not every 200 ms,
// so that a creation goes on soon after the tenant has its address: within
// the 300 ms wait of these tests that is the first read and at least four
// more (a loaded machine may oversleep a little), where 200 ms made three.
TEST_F(TenantTest, ConfigureReadsTheAddressAgainAtShortIntervals) {
  lxd_->address = "";
  EXPECT_THROW(tenant_->Configure("acme", "example.com"), WrappedError);
  size_t reads = 0;
  // Only state reads count; the instance GET and the file push are not address polls.
  for (const std::string& asked : lxd_->asked) reads += asked == "GET /1.0/instances/acme/state";
  EXPECT_GE(reads, 5u);
}

TEST_F(TenantTest, ConfigureNamesTheBridgeAddressesTheHostReportsAndFailsWithoutThem) {
  // Several bridge addresses go inside the brackets, separated by spaces.
  system_.addresses["lxdbr0"] = {"10.199.0.1", "10.199.1.1"};
  tenant_->Configure("acme", "pbxhost.example.org");
  EXPECT_THAT(lxd_->pushed[kProxyFile], HasSubstr("outboundproxy=[10.199.0.1 10.199.1.1],force\n"));

  // With lxdbr0 unknown, the System error is wrapped with Configure's prefix, and the proxy file
  // is not pushed.
  system_.addresses.clear();
  lxd_->pushed.clear();
  try {
    tenant_->Configure("acme", "pbxhost.example.org");
    ADD_FAILURE() << "no error";
  } catch (const WrappedError& e) {
    EXPECT_STREQ(e.what(), "PBXProxyCfg: failed to get lxdbr0 IP address: E: could not find interface: no such device");
  }
  EXPECT_FALSE(lxd_->pushed.count(kProxyFile));
}

TEST_F(TenantTest, HasSiteRaisesAnErrorOtherThanAMissingLink) {
  struct DeniedFS : testing::FakeFS {
    // Every stat fails with a permission error rather than a missing file.
    std::pair<struct stat, Error> Stat(const std::string& path) override {
      return {{}, NewError("stat %s: permission denied", path)};
    }
  } denied;
  fs = &denied;
  // A stat error other than a missing link is raised rather than read as no site.
  EXPECT_THROW(site_.HasSite("acme"), WrappedError);
  fs = &fs_;
  // With fs_ back, an absent file simply means no site, and adding the file makes HasSite true.
  EXPECT_FALSE(site_.HasSite("acme"));
  fs_.files[kSite] = {"site", 0644};
  EXPECT_TRUE(site_.HasSite("acme"));
}

TEST_F(TenantTest, RenameRunsItsStepsInOrder) {
  testing::Capture warnings(false);
  // Warnings are captured and dropped; the test checks only the steps.
  tenant_->Rename("acme", "zeta", "voice.example.com");
  EXPECT_THAT(tenant_->stops, ElementsAre("acme"));
  EXPECT_THAT(tenant_->starts, ElementsAre("zeta"));
  EXPECT_TRUE(lxd_->instances.count("zeta"));
  EXPECT_EQ(lxd_->pushed["/etc/hostname"], "zeta");
  ASSERT_GE(tenant_->commands.size(), 1u);
  // The first command rewrites /etc/hosts in place. Without g, each pass of s replaces only the
  // first match on a line, so "acme acme.lan" would keep its second name; the :a/ta loop repeats
  // the substitution until no match is left. The bracket classes leave a longer name such as
  // "acmex" untouched.
  EXPECT_THAT(tenant_->commands[0],
              ElementsAre("sed", "-i", "-E", "-e", ":a", "-e", "s/(^|[[:space:]])acme([[:space:].]|$)/\\1zeta\\2/",
                          "-e", "ta", "/etc/hosts"));
  // The second step asks api_get inside the container for the provisioning host; the script path
  // is the first word and the verb the second.
  EXPECT_EQ(tenant_->commands[1][1], "find_endpoint_host");
  EXPECT_THAT(tenant_->commands[1][0], HasSubstr("api_get"));
  EXPECT_THAT(lxd_->pushed[kProxyFile], HasSubstr("fromdomain=zeta.voice.example.com\n"));
}

TEST_F(TenantTest, RenameFailuresAndTheirTexts) {
  testing::Capture warnings(false);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  // Each case fails after the container was stopped: either the target name exists, or sed exits
  // with code 1 and its text is quoted in the error.
  const std::vector<Case> cases = {
      {"target exists", [&] { lxd_->instances["zeta"] = "Stopped"; }, "target name 'zeta' already exists"},
      {"hosts fail", [&] { tenant_->answers["sed"] = fails(1, "sed: /etc/hosts: read-only\n"); },
       "Rename: failed to update /etc/hosts: sed: /etc/hosts: read-only\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case restarts from acme alone and clears the recorded stops and scripted answers.
    lxd_->instances = {{"acme", "Running"}};
    tenant_->stops.clear();
    tenant_->answers.clear();
    c.arrange();
    try {
      tenant_->Rename("acme", "zeta", "voice.example.com");
      ADD_FAILURE() << "no error";
    } catch (const WrappedError& e) {
      EXPECT_EQ(e.message(), c.error);
    }
    EXPECT_EQ(tenant_->stops.size(), 1u);
  }
  // A warning on standard error with exit code 0 is no reason to stop.
  lxd_->instances = {{"acme", "Running"}};
  // Exit code 0 with error text is only a warning on standard error, so the rename goes on.
  tenant_->answers["sed"] = fails(0, "sed: warning\n");
  EXPECT_NO_THROW(tenant_->Rename("acme", "zeta", "voice.example.com"));
  // After the rename above, the container is named zeta; a new name beginning with a dash is
  // refused.
  EXPECT_THROW(tenant_->Rename("zeta", "-x", "voice.example.com"), WrappedError);
}

// Root in the tenant chooses the look-ups' answers: nesting far past the
// limit, or an id that is a list or an object. Each counts as no answer (the
// warning, no modify) and none is ever printed by recursion.
TEST_F(TenantTest, ProvisioningLookUpsOfTheWrongShapeOrDepthAreWarnedAboutAndNeverPrinted) {
  // 400000 levels of nesting, far past the decoder's limit; the cases also put it inside the id.
  const std::string deep = std::string(400000, '[') + std::string(400000, ']');
  // 900 levels, which is within the limit, so the answer decodes, but as an array it is no usable
  // id.
  const std::string nested = std::string(900, '[') + std::string(900, ']');
  // The full command line that the expected warning quotes.
  const std::string find_host = "/usr/share/drevane/scripts/api_get find_endpoint_host -s default=1 -s label=Default";
  struct Case {
    std::string name;
    std::string hosts;  // the answer of find_endpoint_host
    bool decoded;       // it is JSON within the limit
    bool modified;      // modify_endpoint_host ran
  };
  // decoded says whether the device-profile steps and apply_config still run; modified says
  // whether the host was changed. Only a scalar id does both.
  const std::vector<Case> cases = {
      {"deep answer", deep, false, false},
      {"deep id", R"([{"host_id":)" + deep + "}]", false, false},
      {"deep object id", R"([{"host_id":)" + std::string(400000, '{') + "}]", false, false},
      {"nested id", R"([{"host_id":)" + nested + "}]", true, false},
      {"object id", R"([{"host_id":{"id":7}}])", true, false},
      {"not UTF-8", "[{\"host_id\":\"\xff\"}]", false, false},
      {"scalar id", R"([{"host_id":7}])", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Capture warnings(false);
    tenant_->commands.clear();
    tenant_->answers.clear();
    // Keyed by the first two words, which for api_get are the script path and the verb.
    tenant_->answers["/usr/share/drevane/scripts/api_get find_endpoint_host"] = prints(c.hosts);
    tenant_->answers["/usr/share/drevane/scripts/api_get find_device_profile"] = prints(R"([{"profile_id":3}])");
    tenant_->UpdateProvisionHost("acme", "voice.example.com");
    std::vector<std::string> verbs;
    // Single-word commands such as apply_config are named by their first word.
    for (const Command& command : tenant_->commands) verbs.push_back(command.size() > 1 ? command[1] : command[0]);
    std::vector<std::string> expected = {"find_endpoint_host"};
    if (c.modified) expected.push_back("modify_endpoint_host");
    if (c.decoded) {
      expected.insert(expected.end(), {"find_device_profile", "modify_device_profile"});
      expected.push_back("/usr/share/drevane/scripts/apply_config");
    }
    EXPECT_EQ(verbs, expected);
    for (const Command& command : tenant_->commands) {
      // No word of any command carries the huge answer back into the container.
      for (const std::string& word : command) EXPECT_LT(word.size(), 200u);
    }
    std::string text = warnings.text();
    if (c.modified) {
      // A usable answer raises no warning.
      EXPECT_EQ(text.find("Warning"), std::string::npos) << text;
    } else {
      EXPECT_THAT(text, HasSubstr("Warning: running '" + find_host + "' in container 'acme' returned error: "));
      // The warning stays under 8 KiB however large the answer is.
      EXPECT_LT(text.size(), 8192u);
    }
  }
}

// Facts the store keeps and every console is sent: a text that is not UTF-8
// or is huge is no fact; the usage reply is decoded within the limit.
TEST_F(TenantTest, FactsThatAreNotUtf8OrHugeOrTooDeepReadAsMissing) {
  // A system name with bytes that are not UTF-8 reads as empty.
  tenant_->answers["trelk system-name"] = prints("Acme \xff\xfe");
  // 1 MiB of output is too large, so the serial and the version, both read with cat, come back
  // empty.
  tenant_->answers["cat"] = prints(std::string(1 << 20, 'Q'));
  // Unbalanced brackets are no number, so the extension count reads as 0.
  tenant_->answers["mysql"] = prints(std::string(100000, '['));
  tenant_->answers["trelk metric"] = prints("4\xff");
  tenant_->answers["curl"] =
      prints(R"({"licenses":[{"used_seconds":)" + std::string(400000, '[') + std::string(400000, ']') + "}]}");
  // One call for every fact, with one metric and the usage minutes included.
  RunningTenantFacts f = tenant_->TenantFacts("acme", {"rooms"}, true);
  EXPECT_EQ(f.system_name, "");
  EXPECT_TRUE(f.serial.empty()) << f.serial.size() << " bytes";
  EXPECT_TRUE(f.version.empty()) << f.version.size() << " bytes";
  EXPECT_EQ(f.extensions, 0);
  EXPECT_EQ(f.metrics, (std::vector<int64_t>{0}));
  EXPECT_EQ(f.va_minutes, 0);
  // The single-fact readers apply the same checks.
  EXPECT_EQ(tenant_->SystemName("acme"), "");
  EXPECT_TRUE(tenant_->SerialNumber("acme").empty());
  EXPECT_EQ(tenant_->GetVADurationMinutes("acme"), 0);
  tenant_->answers["trelk system-name"] = prints("Caf\xc3\xa9");
  // A valid UTF-8 name is returned byte for byte.
  EXPECT_EQ(tenant_->SystemName("acme"), "Caf\xc3\xa9");
}

TEST_F(TenantTest, UsageMinutesAreTheUsedSecondsOverSixtyAndZeroForAnythingElse) {
  // Minutes are the sum of the integer used_seconds over all licenses, divided by 60 and rounded
  // down: 59 gives 0, and 59 + 60 = 119 gives 1. Entries without the key are skipped. A string, a
  // fraction or a licenses value that is not an array gives 0, and so does a sum past int64's
  // maximum.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {R"({"licenses":[{"used_seconds":59}]})", 0},
      {R"({"licenses":[{"used_seconds":59},{"used_seconds":60}]})", 1},
      {R"({"licenses":[{"used_seconds":3600},{"other":1}]})", 60},
      {R"({"licenses":[]})", 0},
      {"", 0},
      {"not json", 0},
      {R"({"licenses":[{"used_seconds":"59"}]})", 0},
      {R"({"licenses":[{"used_seconds":1.5}]})", 0},
      {R"({"licenses":{"used_seconds":600}})", 0},
      {R"({"licenses":[{"used_seconds":9223372036854775807},{"used_seconds":1}]})", 0},
  };
  for (const auto& [reply, minutes] : cases) {
    SCOPED_TRACE(reply);
    tenant_->answers["curl"] = prints(reply);
    EXPECT_EQ(tenant_->GetVADurationMinutes("acme"), minutes);
  }
  // A failed curl also reads as 0 minutes.
  tenant_->answers["curl"] = fails(7, "curl: (7) Failed to connect\n");
  EXPECT_EQ(tenant_->GetVADurationMinutes("acme"), 0);
}

TEST_F(TenantTest, WithoutTheShellRunTheFactsAreEachReadByItsOwnCommandInOrder) {
  // LXD refuses the batched run here (no exec endpoint): every fact falls back
  // to its own command and reads what that command gives.
  tenant_->answers["trelk system-name"] = prints("Acme");
  // The serial and the version share this failed cat answer, so both are empty.
  tenant_->answers["cat"] = fails(1, "cat: no such file\n");
  tenant_->answers["mysql"] = prints("12");
  tenant_->answers["trelk metric"] = prints("4");
  tenant_->answers["curl"] = prints(R"({"licenses":[{"used_seconds":120}]})");
  RunningTenantFacts f = tenant_->TenantFacts("acme", {"rooms", "desktop"}, true);
  EXPECT_EQ(f.system_name, "Acme");
  EXPECT_EQ(f.serial, "");
  EXPECT_EQ(f.version, "");
  EXPECT_EQ(f.extensions, 12);
  // Each listed metric is its own trelk metric call, in the order given, and both answer 4.
  EXPECT_EQ(f.metrics, (std::vector<int64_t>{4, 4}));
  // 120 used seconds over 60 gives 2 minutes.
  EXPECT_EQ(f.va_minutes, 2);
  // The fallback runs in this order: name, serial, version, extension count, each metric, then the
  // usage request.
  EXPECT_EQ(tenant_->commands,
            (std::vector<Command>{{"trelk", "system-name"},
                                  {"cat", "/etc/qorn/serial"},
                                  {"cat", "/etc/qorn/qorn-version"},
                                  {"mysql", "drevane", "-BNe", "select count(1) from drev_extensions"},
                                  {"trelk", "metric", "rooms"},
                                  {"trelk", "metric", "desktop"},
                                  {"curl", "-s", "-X", "POST", "http://127.0.0.1:8089/license-status"}}));
  tenant_->commands.clear();
  // With no metrics and no usage asked for, only the first four commands run.
  f = tenant_->TenantFacts("acme", {}, false);
  EXPECT_TRUE(f.metrics.empty());
  EXPECT_EQ(f.va_minutes, 0);
  EXPECT_EQ(tenant_->commands.size(), 4u);
}

TEST_F(TenantTest, NumbersAndLocalAuthentication) {
  // Only digits with an optional sign parse. A trailing newline, a leading space, empty output, a
  // value past int64 or a failed command each read as 0.
  const std::vector<std::pair<ExecResult, int64_t>> numbers = {{prints("12"), 12},
                                                               {prints("12\n"), 0},
                                                               {prints("+7"), 7},
                                                               {prints("-3"), -3},
                                                               {prints(" 5"), 0},
                                                               {prints(""), 0},
                                                               {prints("99999999999999999999"), 0},
                                                               {fails(1, "ERROR 2002\n"), 0}};
  // Extensions (through mysql) and GetMetric (through trelk metric) share the same number parse.
  for (const auto& [answer, value] : numbers) {
    tenant_->answers["mysql"] = answer;
    tenant_->answers["trelk metric"] = answer;
    EXPECT_EQ(tenant_->Extensions("acme"), value) << answer.output;
    EXPECT_EQ(tenant_->GetMetric("acme", "calls"), value) << answer.output;
  }
  // Local authentication holds when "local" appears as a whitespace-separated word; "locally" does
  // not count, empty output means not local, and a missing file counts as local.
  const std::vector<std::pair<ExecResult, bool>> auth = {{prints("radius\n  local\t"), true},
                                                         {prints(""), false},
                                                         {prints("locally"), false},
                                                         {prints("local"), true},
                                                         {fails(1, "cat: no such file\n"), true}};
  for (const auto& [answer, local] : auth) {
    tenant_->answers["cat"] = answer;
    EXPECT_EQ(tenant_->TenantHasLocalAuth("acme"), local) << answer.output;
  }
  // The authentication mode is read from /etc/qorn/auth.conf.
  EXPECT_THAT(tenant_->commands.back(), ElementsAre("cat", "/etc/qorn/auth.conf"));
}

TEST_F(TenantTest, DistributionTestsLogTheirFailureAndUpgradeRaisesIt) {
  testing::Capture debug(false);
  // Exit code -1 with an error plays an exec that could not run in the container.
  tenant_->answers["sh"] = fails(-1, "Instance is not running");
  // The distribution test returns false and logs the reason at debug level instead of raising it.
  EXPECT_FALSE(tenant_->IsCentOS("acme"));
  EXPECT_THAT(debug.text(), HasSubstr("Instance is not running"));
  Error e = AsError([&] { tenant_->Upgrade("acme"); });
  ASSERT_TRUE(e);
  // Upgrade raises the exec's own message unchanged.
  EXPECT_EQ(e->message(), "Instance is not running");
  EXPECT_THROW(tenant_->InstallPackage("acme", "pbx-addon"), WrappedError);
  // All three ran only shell tests and never a package manager.
  for (const auto& c : tenant_->commands) EXPECT_EQ(c[0], "sh");

  // Neither folder: nothing to do, no error.
  tenant_->commands.clear();
  tenant_->answers["sh"] = prints("");
  EXPECT_FALSE(AsError([&] { tenant_->Upgrade("acme"); }));
  // With empty output both folder tests fail, so Upgrade checks yum and then apt, and stops there.
  EXPECT_EQ(tenant_->commands.size(), 2u);
  EXPECT_THAT(tenant_->commands[0], ElementsAre("sh", "-c", "[ -d /etc/yum ] && echo 1"));
  EXPECT_THAT(tenant_->commands[1], ElementsAre("sh", "-c", "[ -d /etc/apt ] && echo 1"));
}

// The package read runs one shell inside the container and goes only by an
// answer it knows: a missing tool means no package manager, everything else
// is unreadable, never absent.
TEST_F(TenantTest, APackageReadTellsInstalledAbsentAndUnreadableApart) {
  using State = PackageRead::State;
  // Each answer is the tool's output followed by a last line with the tool's name and status. For
  // rpm, status 0 means installed, and status 1 means absent only with the "is not installed"
  // text. For dpkg-query, only the "install ok installed" line means installed, other status lines
  // and "no packages found" mean absent, and anything else is unreadable.
  const std::vector<std::pair<ExecResult, State>> answers = {
      {prints("performance-2.1-1.noarch\nrpm 0"), State::kInstalled},
      {prints("package performance is not installed\nrpm 1"), State::kAbsent},
      {prints("error: rpmdb open failed\nrpm 1"), State::kUnreadable},
      {prints("error: cannot open Packages database\nrpm 2"), State::kUnreadable},
      {prints("install ok installed\ndpkg 0"), State::kInstalled},
      {prints("deinstall ok config-files\ndpkg 0"), State::kAbsent},
      {prints("install ok half-installed\ndpkg 0"), State::kAbsent},
      {prints("unknown ok not-installed\ndpkg 0"), State::kAbsent},
      {prints("dpkg-query: no packages found matching performance\ndpkg 1"), State::kAbsent},
      {prints("dpkg-query: error: parsing file '/var/lib/dpkg/status'\ndpkg 2"), State::kUnreadable},
      // No such tool, or none the shell may run: no package manager there.
      {prints("sh: dpkg-query: not found\ndpkg 127"), State::kUnmanaged},
      {prints("sh: 1: rpm: not found\nrpm 127"), State::kUnmanaged},
      {prints("sh: 1: /usr/bin/dpkg-query: Permission denied\ndpkg 126"), State::kUnmanaged},
      {prints("none"), State::kUnmanaged},
      {prints(""), State::kUnreadable},
      {prints("rpm 0 but more"), State::kUnreadable},
      {fails(-1, "Instance is not running"), State::kUnreadable},
      {fails(0, "sh: warning\n"), State::kUnreadable},
  };
  for (const auto& [answer, state] : answers) {
    // The read runs as sh -c, so the two-word key answers it.
    tenant_->answers["sh -c"] = answer;
    PackageRead read = tenant_->ReadPackage("acme", "performance");
    EXPECT_EQ(read.state, state) << answer.output;
    // Only an unreadable read carries an error.
    EXPECT_EQ(bool(read.error), state == State::kUnreadable) << answer.output;
  }
  ASSERT_FALSE(tenant_->commands.empty());
  const Command& asked = tenant_->commands.back();
  // sh, -c and the script, then two more arguments; the package is the last one, passed as a
  // positional parameter.
  ASSERT_EQ(asked.size(), 5u);
  // The script finds each tool and hands the package to it as the quoted "$1".
  EXPECT_THAT(asked[2], HasSubstr("\"$(tool rpm)\" -q \"$1\""));
  EXPECT_THAT(asked[2], HasSubstr("\"$(tool dpkg-query)\" -W"));
  EXPECT_EQ(asked[4], "performance");  // an argument of the shell, never part of its script

  tenant_->commands.clear();
  // A package name beginning with a dash reads as unreadable, and no command runs.
  EXPECT_TRUE(tenant_->ReadPackage("acme", "--purge").Unreadable());
  EXPECT_TRUE(tenant_->commands.empty());
}

TEST(LogBounded, EscapesControlBytesAndCutsLongTexts) {
  // Newline and tab become \n and \t, ESC becomes \x1b, and a backslash is doubled.
  EXPECT_EQ(log::Bounded("a\nb\t\x1b[31m\\"), "a\\nb\\t\\x1b[31m\\\\");
  // Cut to 4 bytes with the rest counted: 10 - 4 = 6 more bytes.
  EXPECT_EQ(log::Bounded(std::string(10, 'x'), 4), "xxxx... (6 more bytes)");
  EXPECT_EQ(log::Bounded(""), "");
}

}  // namespace
}  // namespace vo
