// The container adapter against a scripted LXD (a client whose exchanges are
// canned replies) and a scripted shell; and the client's transport against a
// small server on a real Unix socket.
#include "host/lxc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "core/format.h"
#include "core/log.h"
#include "host/shell.h"
#include "kit/swap.h"
#include "local/local_lxc.h"
#include "local/lxd_client.h"

namespace vo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Plays LXD: a reply per "METHOD target"; an unknown target is LXD's 404.
class ScriptedLxd : public LxdClient {
 public:
  // The path only satisfies the base constructor. These tests rely on Query, Get and WaitOperation
  // reaching the RoundTrip override below, so nothing dials this socket.
  ScriptedLxd() : LxdClient("/nonexistent/unix.socket") {}
  // Keyed by "METHOD target", e.g. "GET /1.0/instances/acme". The value is the whole response
  // body, which RoundTrip returns with status 200.
  std::map<std::string, std::string> replies;
  // Each request's key, in order, including ones that then get a 404 or fail as unreachable. Tests
  // read the last entry to see exactly which target was sent.
  std::vector<std::string> asked;
  std::vector<std::string> bodies;  // of the requests that had one
  // When set, every request is still recorded and then fails with a refused-dial error instead of
  // being answered.
  bool unreachable = false;

  // Recording comes before the unreachable check and the lookup, so `asked` and `bodies` also show
  // requests that failed.
  LxdHttpReply RoundTrip(const LxdHttpRequest& request) override {
    std::string key = request.method + " " + request.target;
    asked.push_back(key);
    if (!request.body.empty()) bodies.push_back(request.body);
    if (unreachable) throw NewError("dial unix /nonexistent/unix.socket: connection refused");
    auto it = replies.find(key);
    // An unscripted key gets LXD's error envelope with 404. Tests expect the client to raise its
    // "error" text, "Not Found".
    if (it == replies.end()) {
      return {404, {}, R"({"type":"error","error":"Not Found","error_code":404,"metadata":null})"};
    }
    return {200, {}, it->second};
  }
  // Wraps `metadata` in a sync success envelope under "GET target". The metadata is spliced in as
  // raw text, so it must itself be JSON, such as "[]", "{}" or "null".
  void Sync(const std::string& target, const std::string& metadata) {
    replies["GET " + target] =
        R"({"type":"sync","status":"Success","status_code":200,"operation":"","error_code":0,"error":"","metadata":)" +
        metadata + "}";
  }
};

// A shell that records each run and answers from a script.
class ScriptedShell : public Shell {
 public:
  // One recorded invocation: the program and its argument list as the adapter passed them.
  struct Run {
    std::string program;
    Args args;
  };
  // Appended by each Combined, Exec and Output call in call order, answered or not.
  std::vector<Run> runs;
  // By the run's first argument (the helper's verb or zfs's property): output and result.
  std::map<std::string, std::pair<std::string, ShellResult>> answers;

  // Picks the script key. For zfs with more than five arguments it is the sixth: "get -H -p -o
  // value available default" gives "available". Otherwise it is the first argument, e.g. "init" or
  // "stop", or "" for no arguments. An unscripted key gives empty output and an empty result,
  // which the adapter treats as success; the first test scripts nothing and expects no throw.
  std::pair<std::string, ShellResult> answer(const std::string& program, const Args& args) {
    runs.push_back({program, args});
    std::string key = program == "zfs" && args.size() > 5 ? args[5] : (args.empty() ? "" : args[0]);
    auto it = answers.find(key);
    if (it == answers.end()) return {"", std::nullopt};
    return it->second;
  }
  std::pair<std::string, ShellResult> Combined(const std::optional<std::string>&, const std::string& program,
                                               const Args& args) override {
    return answer(program, args);
  }
  // Shares `answer` with the other two overrides, so a run is recorded the same way whichever call
  // the adapter uses. Only the result is passed on here.
  ShellResult Exec(const std::optional<std::string>&, const std::string& program, const Args& args) override {
    return answer(program, args).second;
  }
  std::pair<std::string, ShellResult> Output(const std::optional<std::string>&, const std::string& program,
                                             const Args& args) override {
    return answer(program, args);
  }
};

class LxcTest : public ::testing::Test {
 protected:
  // A fresh scripted client and adapter per test keep replies and recorded requests from leaking
  // between tests.
  void SetUp() override {
    lxd_ = std::make_shared<ScriptedLxd>();
    adapter_ = std::make_unique<LocalLXC>(lxd_);
  }

  // Declared before `shell_swap_`, so the scripted shell is built before the global `shell` points
  // at it and destroyed only after the swap object is gone.
  ScriptedShell sh_;
  testing::ScopedSwap<Shell*> shell_swap_{shell, &sh_};
  // Shared with the adapter so the test can keep scripting the client and reading what was asked
  // after handing it over.
  std::shared_ptr<ScriptedLxd> lxd_;
  std::unique_ptr<LocalLXC> adapter_;
};

// Builds the error a failed run returns. Its what() is only "exit status N"; the exit code and
// stderr text travel separately.
ShellError failure(int code, const std::string& stderr_text) {
  return ShellError("exit status " + std::to_string(code), code, stderr_text);
}

// Pins the helper's units and rounding. Disk is in whole GiB (9.6 gives 10GiB) and memory in MiB
// (2.5 gives 2560MiB, 0.5 gives 512MiB, 1 gives 1024MiB). CPU has one decimal (1.25 gives 1.2,
// 0.35 gives 0.3, 2 gives 2.0). The arguments are taken as name, image, disk, memory, cpu.
TEST_F(LxcTest, CreateAndLimitsRunTheHelperWithItsExactArguments) {
  adapter_->Create("acme", "pbx", 10, 2.5, 1.25);
  adapter_->SetResourceLimit("acme", 20, 0.5, 2);
  adapter_->Create("b", "pbx", 9.6, 1, 0.35);
  ASSERT_EQ(sh_.runs.size(), 3u);
  EXPECT_EQ(sh_.runs[0].program, "qorn-lxc");
  EXPECT_THAT(sh_.runs[0].args,
              ElementsAre("init", "pbx", "acme", "--cpu", "1.2", "--hd", "10GiB", "--mem", "2560MiB"));
  EXPECT_THAT(sh_.runs[1].args, ElementsAre("res", "cfg", "acme", "--cpu", "2.0", "--hd", "20GiB", "--mem", "512MiB"));
  EXPECT_THAT(sh_.runs[2].args, ElementsAre("init", "pbx", "b", "--cpu", "0.3", "--hd", "10GiB", "--mem", "1024MiB"));
}

// Each verb treats only its own harmless stderr as success: already running for start, already
// stopped for stop, not found for delete. Another verb's text or empty stderr rethrows the
// ShellError with its message and exit code unchanged.
TEST_F(LxcTest, LifecycleFailuresAreSuccessOnlyForTheirOwnText) {
  struct Case {
    std::string verb;
    std::string stderr_text;
    bool success;
  };
  const std::vector<Case> cases = {
      {"start", "Error: The container is already running\n", true},
      {"stop", "Error: The container is already stopped\n", true},
      {"delete", "Error: container acme not found\n", true},
      {"start", "Error: The container is already stopped\n", false},
      {"stop", "Error: container acme not found\n", false},
      {"delete", "Error: The container is already running\n", false},
      {"start", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb + ": " + c.stderr_text);
    // Overwritten each case, since the shell keys answers by the verb.
    sh_.answers[c.verb] = {"", failure(1, c.stderr_text)};
    auto call = [&] {
      if (c.verb == "start") adapter_->Start("acme");
      if (c.verb == "stop") adapter_->Stop("acme");
      if (c.verb == "delete") adapter_->Remove("acme");
    };
    if (c.success) {
      EXPECT_NO_THROW(call());
    } else {
      try {
        call();
        ADD_FAILURE() << "no error";
      } catch (const ShellError& e) {
        EXPECT_STREQ(e.what(), "exit status 1");
        EXPECT_EQ(e.ExitCode(), 1);
      }
    }
    // The helper gets only the verb and the name, whether the call succeeded or threw.
    EXPECT_THAT(sh_.runs.back().args, ElementsAre(c.verb, "acme"));
  }
}

// A leading '-' or an empty name or image is rejected before anything runs. No helper run and no
// LXD request happen, so nothing can be parsed as an option.
TEST_F(LxcTest, OptionLikeImagesAndNamesNeverReachTheHelper) {
  EXPECT_THROW(adapter_->Create("acme", "-rf", 1, 1, 1), WrappedError);
  EXPECT_THROW(adapter_->Create("--all", "pbx", 1, 1, 1), WrappedError);
  EXPECT_THROW(adapter_->Start("-f"), WrappedError);
  EXPECT_THROW(adapter_->Remove(""), WrappedError);
  EXPECT_TRUE(sh_.runs.empty());
  EXPECT_FALSE(adapter_->ValidImage("-pbx"));
  EXPECT_TRUE(lxd_->asked.empty());
}

// Fills only the fields the limit readers use; everything else stays default.
LxdInstance with_limits(std::string allowance, std::string memory, std::map<std::string, LxdInstanceDevice> devices) {
  LxdInstance c;
  c.config.cpu_allowance = std::move(allowance);
  c.config.memory = std::move(memory);
  c.devices = std::move(devices);
  return c;
}

TEST(InstanceReaders, LimitsReadBackAsCoresAndGibibytes) {
  struct Case {
    std::string allowance, memory;
    std::map<std::string, LxdInstanceDevice> devices;
    double cpu, mem, disk;
  };
  const std::vector<Case> cases = {
      {"50ms/100ms", "2048MiB", {{"root", {"/", "10GiB"}}}, 2, 2, 10},
      {"100ms/120ms", "1536MiB", {{"root", {"/", "2560MiB"}}}, 1.2, 1, 2},
      {"50%", "", {{"root", {"/srv", "10GiB"}}}, 0, 0, 0},
      {"0ms/100ms", "4GiB", {{"data", {"/", "10GiB"}}}, 0, 4, 0},
      {"", "10GB", {}, 0, 9, 0},  // decimal gigabytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allowance + " " + c.memory);
    LxdInstance r = with_limits(c.allowance, c.memory, c.devices);
    EXPECT_DOUBLE_EQ(r.CPULimit(), c.cpu);
    EXPECT_DOUBLE_EQ(r.MemoryLimit(), c.mem);
    EXPECT_DOUBLE_EQ(r.DiskspaceLimit(), c.disk);
  }
  // A duration too large to parse raises instead of yielding a number.
  EXPECT_THROW(with_limits("1ms/99999999999999999999ms", "", {}).CPULimit(), WrappedError);
}

// Only eth0 counts. A global inet on eth1, eth0's inet6 and its link-scope inet are all skipped.
// Of two global inets the first wins.
TEST(InstanceReaders, IPv4AddressIsTheFirstGlobalInetOfEth0) {
  LxdInstance c;
  EXPECT_EQ(c.IP4Address(), "");
  c.state.network["eth1"].addresses = {{"inet", "10.0.0.9", "global"}};
  c.state.network["eth0"].addresses = {{"inet6", "fd00::5", "global"}, {"inet", "169.254.3.4", "link"}};
  EXPECT_EQ(c.IP4Address(), "");
  c.state.network["eth0"].addresses.push_back({"inet", "10.199.0.10", "global"});
  c.state.network["eth0"].addresses.push_back({"inet", "10.199.0.11", "global"});
  EXPECT_EQ(c.IP4Address(), "10.199.0.10");
}

// config and expanded_config disagree on memory. The test expects the expanded value, and only the
// two disk devices, not the NIC.
const char kInstance[] = R"({"name":"acme","status":"Running","status_code":103,
  "config":{"limits.memory":"1GiB"},
  "expanded_config":{"limits.cpu.allowance":"100ms/120ms","limits.memory":"2560MiB","image.os":"busybox"},
  "expanded_devices":{"eth0":{"type":"nic","nictype":"bridged","parent":"lxdbr0"},
                      "root":{"type":"disk","path":"/","pool":"default","size":"10GiB"},
                      "data":{"type":"disk","source":"/srv"}}})";
const char kState[] = R"({"status":"Running","network":{
  "eth0":{"addresses":[{"family":"inet6","address":"fe80::1","netmask":"64","scope":"link"},
                       {"family":"inet","address":"10.199.0.10","netmask":"24","scope":"global"}]},
  "lo":{"addresses":[{"family":"inet","address":"127.0.0.1","netmask":"8","scope":"local"}]}}})";

TEST_F(LxcTest, ContainerRecordComesFromTheInstanceAndItsState) {
  lxd_->Sync("/1.0/instances/acme", kInstance);
  lxd_->Sync("/1.0/instances/acme/state", kState);
  LxdInstance c = adapter_->Instance("acme");
  EXPECT_EQ(c.name, "acme");
  EXPECT_EQ(c.status, "Running");
  EXPECT_EQ(c.config.cpu_allowance, "100ms/120ms");
  EXPECT_EQ(c.config.memory, "2560MiB");
  // The eth0 NIC is not among the devices; the root disk and the sizeless data disk are.
  ASSERT_EQ(c.devices.size(), 2u);
  EXPECT_EQ(c.devices["root"].path, "/");
  EXPECT_EQ(c.devices["root"].size, "10GiB");
  EXPECT_EQ(c.devices["data"].size, "");
  EXPECT_EQ(c.state.network["lo"].addresses[0].scope, "local");
  EXPECT_EQ(adapter_->IP4Address("acme"), "10.199.0.10");
  EXPECT_TRUE(adapter_->IsRunning("acme"));
  // 120 over 100 from the expanded allowance.
  EXPECT_DOUBLE_EQ(c.CPULimit(), 1.2);

  // A stopped container's state has no network at all.
  lxd_->Sync("/1.0/instances/acme/state", R"({"status":"Stopped","network":null})");
  // Both replies are replaced because IsRunning and IP4Address query LXD again rather than reusing
  // the earlier record. A null network must read as no addresses.
  lxd_->Sync("/1.0/instances/acme", R"({"name":"acme","status":"Stopped","expanded_config":{},"expanded_devices":{}})");
  EXPECT_FALSE(adapter_->IsRunning("acme"));
  EXPECT_EQ(adapter_->IP4Address("acme"), "");
}

// The address LXD gave a container: its eth0 NIC's configured address, or
// its lease on a network LXD manages; the reported one only without either.
TEST_F(LxcTest, TheAddressLXDGaveIsTheNicsConfiguredOneOrItsLeaseOnAManagedNetwork) {
  const std::string state = R"({"status":"Running","network":{"eth0":{"addresses":[
    {"family":"inet","address":"10.199.0.66","scope":"global"},{"family":"inet","address":"10.199.0.10","scope":"global"}]}}})";
  const std::string leases = R"([{"hostname":"acme","hwaddr":"00:16:3E:AA:BB:CC","address":"fd42::7","type":"dynamic"},
    {"hostname":"other","hwaddr":"00:16:3e:00:00:01","address":"10.198.0.8","type":"dynamic"},
    {"hostname":"acme","hwaddr":"00:16:3E:AA:BB:CC","address":"10.198.0.7","type":"dynamic"}])";
  // `device` is the NIC device chosen, `given` the address LXD assigned, and `address` what
  // IP4Address returns. The given address wins over the reported one: case one expects .10, not
  // the first-reported .66.
  struct Case {
    const char* what;
    std::string devices;
    std::map<std::string, std::string> replies;  // GET target -> metadata
    std::string device, given, address;
    bool managed;
  } cases[] = {
      {"configured on an unmanaged bridge",
       R"({"eth0":{"type":"nic","nictype":"bridged","parent":"lxdbr0","ipv4.address":"10.199.0.10"}})",
       {{"/1.0/networks/lxdbr0", R"({"managed":false})"}},
       "eth0",
       "10.199.0.10",
       "10.199.0.10",
       false},
      {"leased on a managed network",
       R"({"eth0":{"type":"nic","network":"vbr0"}})",
       {{"/1.0/networks/vbr0", R"({"managed":true})"}, {"/1.0/networks/vbr0/leases", leases}},
       "eth0",
       "10.198.0.7",
       "10.198.0.7",
       true},
      {"a profile's NIC of another device name, leased",
       R"({"lan":{"type":"nic","nictype":"bridged","parent":"vbr0","name":"eth0"},
          "eth0":{"type":"nic","nictype":"bridged","parent":"vbr0","name":"eth1"}})",
       {{"/1.0/networks/vbr0", R"({"managed":true})"}, {"/1.0/networks/vbr0/leases", leases}},
       "lan",
       "10.198.0.7",
       "10.198.0.7",
       true},
      {"no lease of its own",
       R"({"eth0":{"type":"nic","network":"vbr0"}})",
       {{"/1.0/networks/vbr0", R"({"managed":true})"}, {"/1.0/networks/vbr0/leases", "[]"}},
       "eth0",
       "",
       "10.199.0.66",
       true},
      {"leases that cannot be read",
       R"({"eth0":{"type":"nic","network":"vbr0"}})",
       {{"/1.0/networks/vbr0", R"({"managed":true})"}},
       "eth0",
       "",
       "10.199.0.66",
       true},
      {"an unmanaged bridge",
       R"({"eth0":{"type":"nic","nictype":"bridged","parent":"lxdbr0"}})",
       {{"/1.0/networks/lxdbr0", R"({"managed":false})"}},
       "eth0",
       "",
       "10.199.0.66",
       false},
      {"a bridge LXD does not know",
       R"({"eth0":{"type":"nic","nictype":"bridged","parent":"br9"}})",
       {},
       "eth0",
       "",
       "10.199.0.66",
       false},
      {"no NIC at all", "{}", {}, "", "", "10.199.0.66", false},
  };
  for (const Case& c : cases) {
    // Cleared per case so one case's network or lease replies cannot answer another's lookup.
    lxd_->replies.clear();
    // Both candidate NIC devices carry a volatile MAC, so the "lan" case can be matched against
    // the leases just like eth0.
    lxd_->Sync("/1.0/instances/acme", R"({"name":"acme","status":"Running",
      "expanded_config":{"volatile.eth0.hwaddr":"00:16:3e:aa:bb:cc","volatile.lan.hwaddr":"00:16:3e:aa:bb:cc"},
      "expanded_devices":)" + c.devices + "}");
    lxd_->Sync("/1.0/instances/acme/state", state);
    // Structured bindings iterate the case's map; each reply is registered as a sync GET.
    for (const auto& [target, metadata] : c.replies) lxd_->Sync(target, metadata);
    LxdInstance i = adapter_->Instance("acme");
    EXPECT_EQ(i.nic.device, c.device) << c.what;
    EXPECT_EQ(i.given_ip4, c.given) << c.what;
    EXPECT_EQ(i.IP4Address(), c.address) << c.what;
    EXPECT_EQ(i.nic.managed_network, c.managed) << c.what;
  }
}

// FilterNic returns the filtering keys it turned on. MAC filtering is always sought. IPv4
// filtering is added with a configured address or on a managed network. A key already "true" is
// neither returned nor sent, and with nothing to add no PATCH is made.
TEST_F(LxcTest, FilteringTurnsOnWhatTheNetworkAllowsInADeviceOfTheContainersOwn) {
  struct Case {
    const char* what;
    std::string nic;
    std::string network;
    std::vector<std::string> keys;
    std::string device;  // as sent
  } cases[] = {
      {"an unmanaged bridge",
       R"({"type":"nic","nictype":"bridged","parent":"lxdbr0"})",
       R"({"managed":false})",
       {kMacFilteringKey},
       R"({"nictype":"bridged","parent":"lxdbr0","security.mac_filtering":"true","type":"nic"})"},
      {"a configured address",
       R"({"type":"nic","nictype":"bridged","parent":"lxdbr0","ipv4.address":"10.199.0.9"})",
       R"({"managed":false})",
       {kMacFilteringKey, kIPv4FilteringKey},
       R"({"ipv4.address":"10.199.0.9","nictype":"bridged","parent":"lxdbr0","security.ipv4_filtering":"true",)"
       R"("security.mac_filtering":"true","type":"nic"})"},
      {"a managed network, MAC filtering on",
       R"({"type":"nic","network":"vbr0","security.mac_filtering":"true"})",
       R"({"managed":true})",
       {kIPv4FilteringKey},
       R"({"network":"vbr0","security.ipv4_filtering":"true","security.mac_filtering":"true","type":"nic"})"},
      {"on already",
       R"({"type":"nic","parent":"lxdbr0","security.mac_filtering":"true"})",
       R"({"managed":false})",
       {},
       ""},
  };
  for (const Case& c : cases) {
    lxd_->replies.clear();
    lxd_->bodies.clear();
    lxd_->Sync("/1.0/instances/acme", R"({"name":"acme","status":"Running","expanded_config":{},
      "expanded_devices":{"eth0":)" + c.nic +
                                          "}}");
    // The state has no network; filtering depends only on the device and its network.
    lxd_->Sync("/1.0/instances/acme/state", R"({"network":null})");
    // Both network names get this case's reply, so whichever network the NIC names is answered.
    lxd_->Sync("/1.0/networks/lxdbr0", c.network);
    lxd_->Sync("/1.0/networks/vbr0", c.network);
    lxd_->Sync("/1.0/networks/vbr0/leases", "[]");
    // Without this reply a PATCH would get the scripted 404.
    lxd_->replies["PATCH /1.0/instances/acme"] =
        R"({"type":"sync","status":"Success","status_code":200,"error_code":0,"error":"","metadata":{}})";
    EXPECT_EQ(adapter_->FilterNic("acme"), c.keys) << c.what;
    if (c.device.empty()) {
      EXPECT_TRUE(lxd_->bodies.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(lxd_->bodies.size(), 1u) << c.what;
    // Compared as parsed JSON so key order and spacing don't matter. The sent device keeps all its
    // existing keys plus the added ones, under devices.eth0.
    EXPECT_EQ(json::parse(lxd_->bodies[0]), json::parse(R"({"devices":{"eth0":)" + c.device + "}}")) << c.what;
  }
  // LXD's refusal is raised.
  lxd_->replies.erase("PATCH /1.0/instances/acme");
  // This NIC needs MAC filtering, and lxdbr0's unmanaged reply from the last case is still
  // scripted. The PATCH is therefore sent, and its 404 surfaces as the error.
  lxd_->Sync("/1.0/instances/acme", R"({"name":"acme","expanded_devices":{"eth0":{"type":"nic","parent":"lxdbr0"}}})");
  EXPECT_THROW(adapter_->FilterNic("acme"), WrappedError);
}

TEST_F(LxcTest, ContainersFollowLxdsOrderAndAMissingOneRaisesLxdsText) {
  // The list gives instance URLs. The adapter fetches each record and its state, and keeps LXD's
  // order, zed before acme.
  lxd_->Sync("/1.0/instances?instance-type=container", R"(["/1.0/instances/zed","/1.0/instances/acme"])");
  for (std::string n : {"zed", "acme"}) {
    lxd_->Sync("/1.0/instances/" + n, R"({"name":")" + n + R"(","status":"Stopped"})");
    lxd_->Sync("/1.0/instances/" + n + "/state", R"({"network":null})");
  }
  auto all = adapter_->Instances();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "zed");
  EXPECT_EQ(all[1].name, "acme");
  try {
    adapter_->Instance("gone");
    ADD_FAILURE() << "no error";
  } catch (const WrappedError& e) {
    // The error is exactly LXD's "error" field, with no prefix added.
    EXPECT_STREQ(e.what(), "Not Found");
  }
  // Names are one path segment, whatever they hold.
  EXPECT_THROW(adapter_->Instance("../images"), WrappedError);
  // The slash is percent-encoded, so the whole name stays one segment under /1.0/instances and the
  // 404 follows from that.
  EXPECT_EQ(lxd_->asked.back(), "GET /1.0/instances/..%2Fimages");
}

// The map is keyed by alias. "aaa" appears under busybox and pbx, "bbb" has no alias and so is
// absent, and "ccc" appears as "Bare": three entries. Null properties read as an empty
// description.
TEST_F(LxcTest, ImagesAppearUnderEveryAliasAndOnlyThere) {
  lxd_->Sync("/1.0/images?recursion=1", R"([
    {"fingerprint":"aaa","architecture":"x86_64","type":"container","size":1036756,"public":false,
     "auto_update":false,"cached":true,"created_at":"2026-12-15T10:00:00Z","expires_at":"0001-01-01T00:00:00Z",
     "uploaded_at":"2026-12-15T10:59:00Z","last_used_at":"0001-01-01T00:00:00Z",
     "properties":{"description":"busybox test rootfs","version":"1.0"},
     "aliases":[{"name":"busybox","description":""},{"name":"pbx","description":""}]},
    {"fingerprint":"bbb","properties":{},"aliases":[]},
    {"fingerprint":"ccc","properties":null,"aliases":[{"name":"Bare"}]}])");
  auto images = adapter_->Images();
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images["pbx"].fingerprint, "aaa");
  EXPECT_EQ(images["busybox"].description, "busybox test rootfs");
  EXPECT_EQ(images["busybox"].version, "1.0");
  EXPECT_EQ(images["busybox"].size, 1036756);
  EXPECT_TRUE(images["busybox"].cached);
  EXPECT_EQ(images["busybox"].kind, "container");
  EXPECT_EQ(images["Bare"].description, "");
  EXPECT_TRUE(adapter_->ValidImage("pbx"));
  // ValidImage is an exact, case-sensitive alias match: "PBX" and "bare" fail, and so does an
  // empty name.
  EXPECT_FALSE(adapter_->ValidImage("PBX"));
  EXPECT_FALSE(adapter_->ValidImage("bare"));
  EXPECT_FALSE(adapter_->ValidImage(""));
}

// Non-zfs pools use the configured size in whole GiB, so 2560MiB gives 2 GiB, and no size gives 0.
// Zfs ignores the configured size and sums "available" and "used" from zfs for the pool named
// default, trimming whitespace: 1000 + 234 = 1234. A failed or unparsable "used" counts as 0. A
// failed or unparsable "available" gives 0 and skips the second run.
TEST_F(LxcTest, PoolSizeFromZfsOrFromThePoolsConfiguredSize) {
  const int64_t GiB = 1073741824;
  struct Case {
    std::string name;
    std::string pool;                            // empty: LXD answers 404
    std::optional<std::string> available, used;  // zfs output; none: zfs fails
    int64_t bytes;
    size_t zfs_runs;
  };
  const std::vector<Case> cases = {
      {"btrfs with size", R"({"driver":"btrfs","config":{"size":"8GiB","source":"/x"}})", {}, {}, 8 * GiB, 0},
      {"btrfs size in MiB", R"({"driver":"btrfs","config":{"size":"2560MiB"}})", {}, {}, 2 * GiB, 0},
      {"dir without size", R"({"driver":"dir","config":{"source":"/x"}})", {}, {}, 0, 0},
      {"zfs both", R"({"driver":"zfs","config":{"size":"1GiB"}})", "1000\n", " 234 \n", 1234, 2},
      {"zfs used fails", R"({"driver":"zfs","config":{}})", "1000\n", std::nullopt, 1000, 2},
      {"zfs used garbage", R"({"driver":"zfs","config":{}})", "1000\n", "-\n", 1000, 2},
      {"zfs available fails", R"({"driver":"zfs","config":{}})", std::nullopt, "5", 0, 1},
      {"zfs available garbage", R"({"driver":"zfs","config":{}})", "12ab", "5", 0, 1},
      {"no pool", "", {}, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lxd_->replies.clear();
    sh_.runs.clear();
    sh_.answers.clear();
    // With no pool reply the lookup gets a 404, and the expected result is 0 with no zfs run.
    if (!c.pool.empty()) lxd_->Sync("/1.0/storage-pools/default", c.pool);
    // No value scripts a failing zfs run with stderr, standing for a property zfs could not read.
    auto zfs_answer = [](const std::optional<std::string>& v) -> std::pair<std::string, ShellResult> {
      if (v) return {*v, std::nullopt};
      return {"", failure(1, "cannot get property\n")};
    };
    sh_.answers["available"] = zfs_answer(c.available);
    sh_.answers["used"] = zfs_answer(c.used);
    EXPECT_EQ(adapter_->PhysicalDiskspace(), c.bytes);
    ASSERT_EQ(sh_.runs.size(), c.zfs_runs);
    if (c.zfs_runs > 0) {
      EXPECT_EQ(sh_.runs[0].program, "zfs");
      EXPECT_THAT(sh_.runs[0].args, ElementsAre("get", "-H", "-p", "-o", "value", "available", "default"));
    }
    if (c.zfs_runs > 1) {
      EXPECT_THAT(sh_.runs[1].args, ElementsAre("get", "-H", "-p", "-o", "value", "used", "default"));
    }
  }
  // A refused connection also gives 0 rather than an error.
  lxd_->unreachable = true;
  EXPECT_EQ(adapter_->PhysicalDiskspace(), 0);
}

TEST_F(LxcTest, WithoutAConnectionEveryLxdOperationRaisesWhyAndThePoolIsZero) {
  // An adapter built with no client and a reason. Each LXD operation below raises "no connection
  // to LXD" together with that reason, while the pool size just reads 0.
  LocalLXC offline(nullptr, "failed to connect to LXD: dial unix /var/lib/lxd/unix.socket: no such file");
  for (auto op :
       std::vector<std::function<void()>>{[&] { offline.Instance("acme"); }, [&] { offline.Instances(); },
                                          [&] { offline.Images(); }, [&] { offline.ValidImage("pbx"); },
                                          [&] { offline.IsRunning("acme"); }, [&] { offline.IP4Address("acme"); }}) {
    try {
      op();
      ADD_FAILURE() << "no error";
    } catch (const WrappedError& e) {
      EXPECT_THAT(e.what(), HasSubstr("no connection to LXD"));
      EXPECT_THAT(e.what(), HasSubstr("failed to connect to LXD: dial unix"));
    }
  }
  EXPECT_EQ(offline.PhysicalDiskspace(), 0);
}

TEST_F(LxcTest, AWrapperOverridesOneOperationAndForwardsTheRest) {
  // Only Start is overridden; everything else goes to the adapter passed in.
  struct FailingStart : LXCWrapper {
    using LXCWrapper::LXCWrapper;
    void Start(const std::string&) override { throw NewError("injected start failure"); }
  } wrapped(adapter_.get());
  EXPECT_THROW(wrapped.Start("acme"), WrappedError);
  wrapped.Stop("acme");
  EXPECT_FALSE(wrapped.ValidImage("-x"));
  // Stop is the only helper run: the overridden Start never reached the shell, and "-x" was
  // rejected before any run or request.
  ASSERT_EQ(sh_.runs.size(), 1u);
  EXPECT_THAT(sh_.runs[0].args, ElementsAre("stop", "acme"));
}

// Checks the response envelope and operation waits against canned replies.
TEST(LxdEnvelope, ErrorsAsyncOperationsAndWaits) {
  ScriptedLxd lxd;
  lxd.replies["POST /1.0/instances/acme"] =
      R"({"type":"async","status":"Operation created","status_code":100,"operation":"/1.0/operations/u1",
          "metadata":{"id":"u1","status":"Running","status_code":103,"err":""}})";
  lxd.replies["GET /1.0/operations/u1/wait?timeout=30"] =
      R"({"type":"sync","status_code":200,"metadata":{"id":"u1","status":"Failure","status_code":400,
          "err":"Name \"b\" already in use","metadata":null}})";
  lxd.replies["GET /1.0/operations/u2/wait?timeout=-1"] =
      R"({"type":"sync","status_code":200,"metadata":{"id":"u2","status":"Success","status_code":200,
          "err":"","metadata":{"return":7}}})";
  lxd.replies["GET /1.0/broken"] = "<html>";
  json body = {{"name", "b"}};
  // An async reply is returned as is, carrying the operation URL to wait on.
  LxdResponse r = lxd.Query("POST", "/1.0/instances/acme", &body);
  EXPECT_EQ(r.type, "async");
  EXPECT_EQ(r.status_code, 100);
  EXPECT_EQ(r.operation, "/1.0/operations/u1");
  try {
    // A wait of 30 requests "wait?timeout=30". An operation ending in "Failure" raises its "err"
    // text even though the wait itself returned 200.
    lxd.WaitOperation(r.operation, 30);
    ADD_FAILURE() << "no error";
  } catch (const WrappedError& e) {
    EXPECT_STREQ(e.what(), "Name \"b\" already in use");
  }
  // A bare id is accepted and the default wait sends timeout=-1. The operation's own metadata is
  // returned.
  LxdOperation done = lxd.WaitOperation("u2");
  EXPECT_EQ(done.status_code, 200);
  EXPECT_EQ(done.metadata["return"], 7);
  // A body that is not JSON raises rather than returning an empty response.
  EXPECT_THROW(lxd.Get("/1.0/broken"), WrappedError);
  try {
    lxd.Get("/1.0/missing");
    ADD_FAILURE() << "no error";
  } catch (const WrappedError& e) {
    EXPECT_STREQ(e.what(), "Not Found");
  }
}

// LXD_SOCKET wins; otherwise LXD_DIR plus "/unix.socket"; otherwise /var/lib/lxd/unix.socket.
TEST(LxdSocket, FoundAsLxdsOwnClientFindsIt) {
  struct Case {
    const char* socket;
    const char* dir;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"/run/x.socket", "/srv/lxd", "/run/x.socket"},
      {nullptr, "/srv/lxd", "/srv/lxd/unix.socket"},
      {nullptr, nullptr, "/var/lib/lxd/unix.socket"},
  };
  const char* saved_socket = getenv("LXD_SOCKET");
  const char* saved_dir = getenv("LXD_DIR");
  // Copied because a later setenv or unsetenv may invalidate the pointers getenv returned. Both
  // variables are put back after the loop.
  std::string keep_socket = saved_socket ? saved_socket : "", keep_dir = saved_dir ? saved_dir : "";
  for (const auto& c : cases) {
    c.socket ? setenv("LXD_SOCKET", c.socket, 1) : unsetenv("LXD_SOCKET");
    c.dir ? setenv("LXD_DIR", c.dir, 1) : unsetenv("LXD_DIR");
    EXPECT_EQ(LxdClient::DefaultSocketPath(), c.path);
  }
  saved_socket ? setenv("LXD_SOCKET", keep_socket.c_str(), 1) : unsetenv("LXD_SOCKET");
  saved_dir ? setenv("LXD_DIR", keep_dir.c_str(), 1) : unsetenv("LXD_DIR");
}

// One HTTP exchange served on a real Unix socket.
TEST(LxdSocket, RoundTripSpeaksHttpOverTheUnixSocket) {
  namespace net = boost::asio;
  namespace http = boost::beast::http;
  // The per-process directory keeps concurrent test runs from sharing a socket path.
  auto dir = std::filesystem::temp_directory_path() / ("lxd-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "unix.socket").string();

  net::io_context io;
  // The acceptor binds and listens here, before the client connects, so the connection is queued
  // even if the server thread has not reached accept yet.
  net::local::stream_protocol::acceptor acceptor(io, net::local::stream_protocol::endpoint(path));
  std::string seen_target, seen_body, seen_type;
  // Serves exactly one request and records its target, body and content type for the checks below.
  std::thread server([&] {
    net::local::stream_protocol::socket s(io);
    acceptor.accept(s);
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(s, buffer, req);
    seen_target = std::string(req.target());
    seen_body = req.body();
    seen_type = std::string(req[http::field::content_type]);
    http::response<http::string_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "application/json");
    res.body() = R"({"type":"sync","status_code":200,"metadata":{"api_version":"1.0"}})";
    res.prepare_payload();
    http::write(s, res);
  });

  LxdClient client(path);
  json body = {{"action", "start"}};
  LxdResponse r = client.Query("PUT", "/1.0/instances/acme/state", &body);
  // Joined before reading the seen_* strings, which the server thread writes.
  server.join();
  EXPECT_EQ(r.metadata["api_version"], "1.0");
  EXPECT_EQ(seen_target, "/1.0/instances/acme/state");
  EXPECT_EQ(json::parse(seen_body), body);
  EXPECT_EQ(seen_type, "application/json");

  // With the listener closed and the socket file removed, the next request fails at the dial and
  // names the path.
  acceptor.close();
  std::filesystem::remove_all(dir);
  try {
    client.GetServer();
    ADD_FAILURE() << "no error";
  } catch (const WrappedError& e) {
    EXPECT_THAT(e.what(), HasSubstr("dial unix " + path));
  }
}

// A daemon that takes the connection and never answers ends the exchange at
// its time limit instead of holding the caller (the store lock, a task) forever.
TEST(LxdSocket, ADaemonThatNeverAnswersTimesOut) {
  namespace net = boost::asio;
  // Accepts the connection and holds it without ever reading or writing.
  auto dir = std::filesystem::temp_directory_path() / ("lxd-mute-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "unix.socket").string();
  net::io_context io;
  net::local::stream_protocol::acceptor acceptor(io, net::local::stream_protocol::endpoint(path));
  // Declared outside the thread so the accepted connection stays open until the test ends, and the
  // client really waits on a read.
  net::local::stream_protocol::socket held(io);
  std::thread server([&] { acceptor.accept(held); });

  LxdClient client(path);
  LxdHttpRequest request;
  request.target = "/1.0";
  // One second here. The bound below allows slack yet would catch a client that waits
  // indefinitely.
  request.timeout = std::chrono::seconds(1);
  auto started = std::chrono::steady_clock::now();
  try {
    client.RoundTrip(request);
    ADD_FAILURE() << "no error";
  } catch (const WrappedError& e) {
    // The failure is at the read, not the dial, since the connection was accepted.
    EXPECT_THAT(e.what(), HasSubstr("read unix " + path));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  server.join();
  std::filesystem::remove_all(dir);
}

// InitLXC reports a failed connection but still installs the global adapter, which then explains
// the failure on each operation.
TEST(LxdSocket, InitWithoutADaemonReportsAndLeavesAnAdapterThatSaysWhy) {
  const char* saved = getenv("LXD_SOCKET");
  std::string keep = saved ? saved : "";
  setenv("LXD_SOCKET", "/nonexistent/lxd/unix.socket", 1);
  Error err = InitLXC();
  // Restored right after the call, before any ASSERT could return early and leave the variable
  // pointing at the missing socket.
  saved ? setenv("LXD_SOCKET", keep.c_str(), 1) : unsetenv("LXD_SOCKET");
  ASSERT_TRUE(err);
  EXPECT_THAT(err->message(), HasSubstr("failed to connect to LXD: dial unix /nonexistent/lxd/unix.socket"));
  ASSERT_NE(lxc, nullptr);
  EXPECT_EQ(lxc->PhysicalDiskspace(), 0);
  try {
    lxc->Images();
    ADD_FAILURE() << "no error";
  } catch (const WrappedError& e) {
    EXPECT_THAT(e.what(), HasSubstr("failed to connect to LXD"));
  }
  // Cleared so the adapter made here doesn't carry into later tests.
  lxc = nullptr;
}

// The two variables may only shorten the named limits. 2s and 1.5s are taken. Longer values such
// as 1h or 2h, zero, negative, empty or unparsable values leave the named limits in place.
TEST(LxdSocket, CommandTimeLimitsAreTheNamedOnesAndTheEnvironmentOnlyShortensThem) {
  const char* saved = getenv("LXD_SOCKET");
  std::string keep = saved ? saved : "";
  setenv("LXD_SOCKET", "/nonexistent/lxd/unix.socket", 1);
  struct Case {
    const char* command;  // the variables' values; null: not set
    const char* package;
    std::chrono::milliseconds command_time, package_time;
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {nullptr, nullptr, kTenantCommandTime, kTenantPackageTime},
      {"2s", "1.5s", milliseconds(2000), milliseconds(1500)},
      {"1h", "2h", kTenantCommandTime, kTenantPackageTime},  // never longer
      {"0s", "-3s", kTenantCommandTime, kTenantPackageTime},
      {"soon", "", kTenantCommandTime, kTenantPackageTime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command ? c.command : "unset");
    c.command ? setenv("VO_TEST_TENANT_COMMAND_TIME", c.command, 1) : unsetenv("VO_TEST_TENANT_COMMAND_TIME");
    c.package ? setenv("VO_TEST_TENANT_PACKAGE_TIME", c.package, 1) : unsetenv("VO_TEST_TENANT_PACKAGE_TIME");
    (void)InitLXC();
    // The cast reaches the accessors the base adapter type lacks, and fails the test if InitLXC
    // installed another kind.
    auto* local = dynamic_cast<LocalLXC*>(lxc);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->command_time(), c.command_time);
    EXPECT_EQ(local->package_time(), c.package_time);
  }
  unsetenv("VO_TEST_TENANT_COMMAND_TIME");
  unsetenv("VO_TEST_TENANT_PACKAGE_TIME");
  saved ? setenv("LXD_SOCKET", keep.c_str(), 1) : unsetenv("LXD_SOCKET");
  // Pins the named limits themselves: 30 seconds and 30 minutes.
  EXPECT_EQ(kTenantCommandTime, std::chrono::seconds(30));
  EXPECT_EQ(kTenantPackageTime, std::chrono::minutes(30));
  lxc = nullptr;
}

// A daemon on `path` that answers `count` GETs: an empty list for the images,
// an empty object for anything else; the targets it was asked for.
std::vector<std::string> serve_gets(const std::string& path, int count) {
  namespace net = boost::asio;
  namespace http = boost::beast::http;
  // Runs on the calling thread and takes one connection per request. Until the acceptor binds,
  // dials to `path` fail.
  net::io_context io;
  net::local::stream_protocol::acceptor acceptor(io, net::local::stream_protocol::endpoint(path));
  std::vector<std::string> targets;
  for (int i = 0; i < count; ++i) {
    net::local::stream_protocol::socket s(io);
    acceptor.accept(s);
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(s, buffer, req);
    targets.emplace_back(req.target());
    http::response<http::string_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "application/json");
    // rfind at position 0 is a prefix test, so "/1.0/images?recursion=1" gets the empty list that
    // Images expects.
    bool images = targets.back().rfind("/1.0/images", 0) == 0;
    res.body() = std::string(R"({"type":"sync","status_code":200,"metadata":)") + (images ? "[]" : "{}") + "}";
    res.prepare_payload();
    http::write(s, res);
  }
  // Closing and removing the socket file makes the next dial fail, as if the daemon were gone.
  acceptor.close();
  std::filesystem::remove(path);
  return targets;
}

// Away at start, back, away, back: each time it is back the next operation
// reaches it without a new start, and each change is said once.
TEST(LxdSocket, ADaemonAwayAtStartIsReachedOnceItIsBackAndEachChangeIsSaidOnce) {
  auto dir = std::filesystem::temp_directory_path() / ("lxd-back-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "unix.socket").string();
  const char* saved = getenv("LXD_SOCKET");
  std::string keep = saved ? saved : "";
  setenv("LXD_SOCKET", path.c_str(), 1);
  char* text = nullptr;
  size_t size = 0;
  // Structured log records go to an in-memory buffer so the warnings and notices can be counted
  // after the rounds.
  FILE* records = open_memstream(&text, &size);
  log::SetStructuredOutput(records);

  // No daemon yet, so InitLXC reports failure and the first operation carries the connect error as
  // its reason.
  Error err = InitLXC();
  ASSERT_TRUE(err);
  auto images_fail = [] {
    try {
      lxc->Images();
      return std::string();
    } catch (const WrappedError& e) {
      return std::string(e.what());
    }
  };
  EXPECT_THAT(images_fail(), HasSubstr("no connection to LXD (failed to connect to LXD: dial unix " + path));
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> targets;
    // Three GETs per round: the probe "/1.0" and two image reads.
    std::thread daemon([&] { targets = serve_gets(path, 3); });
    // Until the daemon listens the operation fails; then the probe and the read.
    std::string failure;
    // Polls up to 500 times at 10 ms, about five seconds, until Images succeeds. The empty string
    // from images_fail means success. The successful call sends the probe and then the read.
    for (int i = 0; i < 500 && !(failure = images_fail()).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(failure, "") << round;
    // The adapter now counts the daemon as reached, so this read goes out without a probe.
    EXPECT_TRUE(lxc->Images().empty());  // reached: no probe first
    daemon.join();
    EXPECT_EQ(targets, (std::vector<std::string>{"/1.0", "/1.0/images?recursion=1", "/1.0/images?recursion=1"}));
    // Away again: the read that finds it away fails, and so does the next one.
    EXPECT_THAT(images_fail(), HasSubstr("dial unix " + path));
    EXPECT_THAT(images_fail(), HasSubstr("no connection to LXD"));
  }

  // The logger is pointed back at stdout before the stream is closed. fclose then flushes, leaving
  // `text` and `size` valid.
  log::SetStructuredOutput(stdout);
  std::fclose(records);
  std::string logged(text, size);
  std::free(text);
  saved ? setenv("LXD_SOCKET", keep.c_str(), 1) : unsetenv("LXD_SOCKET");
  lxc = nullptr;
  std::filesystem::remove_all(dir);
  auto count = [&](const std::string& what) {
    size_t n = 0;
    // Counts non-overlapping occurrences by resuming the search after each match.
    for (size_t at = 0; (at = logged.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  };
  // Each change is logged once: three losses (at start and at the end of each round) and two
  // recoveries, however many operations failed in between.
  EXPECT_EQ(count(R"("level":"WARN","msg":"LXD cannot be reached")"), 3u) << logged;
  EXPECT_EQ(count(R"("level":"INFO","msg":"LXD can be reached again")"), 2u) << logged;
}

// A daemon that takes the connection and never answers (stopped, not gone):
// a read made on a request's own thread gives up at the short limit and says
// so, and the adapter probes the daemon before its next operation.
TEST(LxdSocket, AReadOfARequestsThreadEndsAtTheShortLimitWhenTheDaemonHangs) {
  namespace net = boost::asio;
  auto dir = std::filesystem::temp_directory_path() / ("lxd-hung-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "unix.socket").string();
  net::io_context io;
  net::local::stream_protocol::acceptor acceptor(io, net::local::stream_protocol::endpoint(path));
  net::local::stream_protocol::socket held(io);
  std::thread daemon([&] { acceptor.accept(held); });
  // Shared so the test can still ask the client whether it counts as reached after the adapter
  // used it.
  auto client = std::make_shared<LxdClient>(path);
  LocalLXC adapter(client);
  try {
    adapter.Images();
    ADD_FAILURE() << "no error";
  } catch (const WrappedError& e) {
    // The message gives the read limit in whole seconds, followed by the read error naming the
    // socket path.
    EXPECT_THAT(e.what(), HasSubstr(Format("LXD did not answer within %d s (read unix %s",
                                           static_cast<int>(kLxdRequestReadLimit.count()), path)));
  }
  // A timed-out read leaves the client not reached.
  EXPECT_FALSE(client->Reached());
  daemon.join();
  acceptor.close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vo
