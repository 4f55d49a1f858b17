// The fault-injection kit itself: swaps are undone however a test ends, the
// unfaked bases refuse every call, and Faulty fails exactly the planned calls
// in the way each operation fails.
#include "kit/kit.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vo::testing {
namespace {

// An Apache that records the calls that reach it.
struct RecordingApache : UnfakedApache {
  // Calls that reached this object, in order; the fault tests compare it to show that a failed
  // call stopped before the target.
  std::vector<std::string> calls;
  void Apply() override { calls.push_back("Apply"); }
  void GenerateAliasConfig(const std::string& domain) override { calls.push_back("alias " + domain); }
};

// At namespace scope because the statement inside EXPECT_FATAL_FAILURE may not refer to local
// non-static variables; two objects give two distinct addresses to swap between.
RecordingApache first_apache, second_apache;

// The failing ASSERT returns from this function early, so only the ScopedSwap destructor can put
// apache back.
void SwapAndFail() {
  ScopedSwap swap(apache, &second_apache);
  ASSERT_EQ(apache, nullptr) << "fails on purpose";
}

// saved() returns the value a swap replaced, and each swap restores its own saved value, so nested
// swaps unwind in order.
TEST(ScopedSwap, PutsThePreviousValueBackWhenTheScopeEnds) {
  ScopedSwap outer(apache, &first_apache);
  {
    ScopedSwap inner(apache, &second_apache);
    EXPECT_EQ(apache, &second_apache);
    EXPECT_EQ(inner.saved(), &first_apache);
  }
  EXPECT_EQ(apache, &first_apache);
}

TEST(ScopedSwap, PutsThePreviousValueBackAfterAFailedAssertionOrAnException) {
  ScopedSwap outer(apache, &first_apache);
  EXPECT_FATAL_FAILURE(SwapAndFail(), "fails on purpose");
  EXPECT_EQ(apache, &first_apache);

  // Unwinding from the throw runs the destructor, restoring the outer value before EXPECT_THROW
  // catches.
  EXPECT_THROW(
      {
        ScopedSwap inner(apache, &second_apache);
        throw NewError("boom");
      },
      WrappedError);
  EXPECT_EQ(apache, &first_apache);
}

// With one argument ScopedSwap only saves the current value, so whatever the test assigns is
// undone when the scope ends.
TEST(ScopedSwap, KeepsAValueTheTestChanges) {
  int setting = 5;
  {
    ScopedSwap keep(setting);
    setting = 9;
  }
  EXPECT_EQ(setting, 5);
}

// Each message names the interface and method, so a test reaching an unfaked operation shows which
// call it lacked.
TEST(Unfaked, EveryOperationRaisesNotFaked) {
  UnfakedApache apache_base;
  UnfakedFS fs_base;
  UnfakedLXC lxc_base;
  UnfakedShell shell_base;
  UnfakedSystem system_base;
  UnfakedFirewall firewall_base;
  UnfakedKamailio kamailio_base;
  UnfakedRadius radius_base;
  UnfakedOidcProvider oidc_base;
  struct Case {
    std::string operation;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"Apache::Apply", [&] { apache_base.Apply(); }},
      {"FS::WriteFile", [&] { (void)fs_base.WriteFile("/x", "", 0600); }},
      {"FS::Stat", [&] { (void)fs_base.Stat("/x"); }},
      {"FS::Chmod", [&] { (void)fs_base.Chmod("/x", 0755); }},
      {"FS::CreateFile", [&] { (void)fs_base.CreateFile("/x", "", 0600); }},
      {"FS::ReadRegularFile", [&] { (void)fs_base.ReadRegularFile("/x", 32); }},
      {"System::GetIPAddresses", [&] { (void)system_base.GetIPAddresses("lxdbr0"); }},
      {"Apache::GenerateVirtualHost",
       [&] {
         apache_base.GenerateVirtualHost({"t1", std::nullopt});
       }},
      {"LXC::PhysicalDiskspace", [&] { (void)lxc_base.PhysicalDiskspace(); }},
      {"LXC::ExecCommand", [&] { (void)lxc_base.ExecCommand("t", {"true"}); }},
      {"Shell::Output", [&] { (void)shell_base.Output(std::nullopt, "true", {}); }},
      {"System::StopDumpAndGetURL", [&] { (void)system_base.StopDumpAndGetURL("1"); }},
      {"Firewall::GetInterfaces", [&] { (void)firewall_base.GetInterfaces(); }},
      {"Kamailio::RemoveDomain", [&] { (void)kamailio_base.RemoveDomain("t"); }},
      {"Radius::Exchange", [&] { (void)radius_base.Exchange("r:1812", "", {}, nullptr); }},
      {"OidcProvider::Get", [&] { (void)oidc_base.Get("https://idp/", std::chrono::seconds(1)); }},
      {"OidcProvider::Post", [&] { (void)oidc_base.Post("https://idp/t", "", "", std::chrono::seconds(1)); }},
  };
  // A call that returns normally is a failure of its own, and the loop still tries the remaining
  // operations.
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.operation << " did not raise";
    } catch (const WrappedError& e) {
      EXPECT_EQ(e.message(), "not faked: " + c.operation);
    }
  }
}

// FailNth counts from when it is set: the call before it is not counted, the first call after it
// passes and the second raises. calls() counts all four Apply calls, the failed one included,
// while the target saw only three.
TEST(FailNth, OnlyThePlannedCallFailsAndDoesNotReachTheTarget) {
  RecordingApache real;
  Faulty<Apache> faulty(&real);
  faulty.Apply();
  FailNth(faulty, &Apache::Apply, 2, "reload refused");
  faulty.Apply();
  try {
    faulty.Apply();
    ADD_FAILURE() << "the planned call did not fail";
  } catch (const WrappedError& e) {
    EXPECT_EQ(e.message(), "reload refused");
  }
  faulty.Apply();
  faulty.GenerateAliasConfig("example.test");
  EXPECT_EQ(faulty.calls(&Apache::Apply), 4);
  EXPECT_EQ(faulty.calls(&Apache::GenerateAliasConfig), 1);
  EXPECT_EQ(faulty.calls(&Apache::RemoveSite), 0);
  EXPECT_EQ(real.calls, (std::vector<std::string>{"Apply", "Apply", "Apply", "alias example.test"}));
}

// Each failure takes the form its operation already uses: a zero disk size, a thrown WrappedError,
// a shell result with exit code 1 and the message as stderr, or an empty download paired with an
// error. The call after the planned one reaches the target again.
TEST(FailNth, EachOperationFailsTheWayItsInterfaceSays) {
  struct Disk : UnfakedLXC {
    int64_t PhysicalDiskspace() override { return 42; }
  } disk;
  Faulty<LXC> lxc_faulty(&disk);
  FailNth(lxc_faulty, &LXC::PhysicalDiskspace, 1);
  EXPECT_EQ(lxc_faulty.PhysicalDiskspace(), 0);  // never raises: 0 on failure
  EXPECT_EQ(lxc_faulty.PhysicalDiskspace(), 42);

  struct Files : UnfakedFS {
    void WriteFile(const std::string&, const std::string&, unsigned) override {}
  } files;
  Faulty<FS> fs_faulty(&files);
  FailNth(fs_faulty, &FS::WriteFile, 1, "open /x: no space left on device");
  Error written = AsError([&] { fs_faulty.WriteFile("/x", "data", 0600); });
  ASSERT_TRUE(written);
  EXPECT_EQ(written->message(), "open /x: no space left on device");
  EXPECT_FALSE(AsError([&] { fs_faulty.WriteFile("/x", "data", 0600); }));

  struct Runs : UnfakedShell {
    ShellResult Exec(const std::optional<std::string>&, const std::string&, const Args&) override {
      return std::nullopt;
    }
  } runs;
  Faulty<Shell> shell_faulty(&runs);
  FailNth(shell_faulty, &Shell::Exec, 1, "exit status 1");
  // The target returns nullopt, so a present result can only come from the injected failure.
  ShellResult ran = shell_faulty.Exec(std::nullopt, "true", {});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->ExitCode(), 1);
  EXPECT_EQ(ran->Stderr(), "exit status 1");

  UnfakedSystem none;
  Faulty<System> system_faulty(&none);
  FailNth(system_faulty, &System::StopDumpAndGetURL, 1, "Dump not found");
  auto [download, error] = Returned([&] { return system_faulty.StopDumpAndGetURL("7"); });
  EXPECT_EQ(download.name + download.path, "");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "Dump not found");
}

// Counts and plans are keyed by member pointer, not by signature, so failing RemoveSite leaves the
// others untouched; without a message the failure reads "injected failure".
TEST(FailNth, OperationsOfTheSameShapeAreCountedApart) {
  RecordingApache real;
  Faulty<Apache> faulty(&real);
  // EnableSite, RemoveSite and GenerateAliasConfig have the same signature.
  FailNth(faulty, &Apache::RemoveSite, 1);
  EXPECT_EQ(raised([&] { faulty.RemoveSite("t1"); }), "injected failure");
  faulty.GenerateAliasConfig("example.org");
  EXPECT_EQ(real.calls, (std::vector<std::string>{"alias example.org"}));
  EXPECT_EQ(faulty.calls(&Apache::GenerateAliasConfig), 1);
  EXPECT_EQ(faulty.calls(&Apache::RemoveSite), 1);
  EXPECT_EQ(faulty.calls(&Apache::EnableSite), 0);
}

}  // namespace
}  // namespace vo::testing
