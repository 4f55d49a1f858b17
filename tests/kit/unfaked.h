// Unfaked bases: one per host interface, every operation raises "not faked: X::Op".
// A fake derives from one and overrides only the operations the test needs, so
// a call the test did not plan for fails loudly instead of passing silently.
//
//   struct PoolOnly : UnfakedLXC {
//     int64_t PhysicalDiskspace() override { return 1 << 30; }
//   };
//
// Thread-safe: stateless.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "host/apache.h"
#include "host/firewall.h"
#include "host/fs.h"
#include "host/kamailio.h"
#include "host/lxc.h"
#include "host/oidc_provider.h"
#include "host/radius.h"
#include "host/shell.h"
#include "host/system.h"

namespace vo::testing {

// Raises the error every unfaked operation raises.
[[noreturn]] inline void NotFaked(const char* operation) { throw NewError("not faked: %s", operation); }

// Every override here only calls NotFaked, which always throws, so any Apache step a fake leaves
// alone raises instead of doing nothing. The message names the interface and the operation, e.g.
// "not faked: Apache::HasSite".
class UnfakedApache : public Apache {
 public:
  void Apply() override { NotFaked("Apache::Apply"); }
  void EnableSite(const std::string&) override { NotFaked("Apache::EnableSite"); }
  void GenerateAliasConfig(const std::string&) override { NotFaked("Apache::GenerateAliasConfig"); }
  void GenerateHostWhitelist(const std::optional<std::string>&) override { NotFaked("Apache::GenerateHostWhitelist"); }
  void GenerateVirtualHost(const VirtualHost&) override { NotFaked("Apache::GenerateVirtualHost"); }
  // No return statement is needed: NotFaked is [[noreturn]], so control never reaches the end of a
  // function returning bool. The same holds for every override below that returns a value.
  bool HasSite(const std::string&) override { NotFaked("Apache::HasSite"); }
  void RemoveSite(const std::string&) override { NotFaked("Apache::RemoveSite"); }
};

// A fake that only lists interfaces overrides GetInterfaces alone; any rule application then
// raises, so a test notices an Apply it did not expect.
class UnfakedFirewall : public Firewall {
 public:
  void Apply(const FirewallRules&) override { NotFaked("Firewall::Apply"); }
  std::vector<IfaceInfo> GetInterfaces() override { NotFaked("Firewall::GetInterfaces"); }
};

// File-system base; FakeHostStoreTest installs FakeFS in place of the process-wide fs, and a fake
// built on this base raises for every file operation it does not override.
class UnfakedFS : public FS {
 public:
  void Chmod(const std::string&, unsigned) override { NotFaked("FS::Chmod"); }
  // Operations that report failure through a returned Error still throw here rather than return an
  // Error. An unplanned call therefore surfaces as a raised error, not as an error value the code
  // under test might drop.
  Error CreateFile(const std::string&, const std::string&, unsigned) override { NotFaked("FS::CreateFile"); }
  void Mkdir(const std::string&, unsigned) override { NotFaked("FS::Mkdir"); }
  std::string ReadBinFile(const std::string&) override { NotFaked("FS::ReadBinFile"); }
  std::string ReadFile(const std::string&) override { NotFaked("FS::ReadFile"); }
  std::string ReadRegularFile(const std::string&, size_t) override { NotFaked("FS::ReadRegularFile"); }
  void Remove(const std::string&) override { NotFaked("FS::Remove"); }
  // Stat's pair of struct stat and Error is never built; the call raises before any value exists.
  std::pair<struct stat, Error> Stat(const std::string&) override { NotFaked("FS::Stat"); }
  Error Symlink(const std::string&, const std::string&) override { NotFaked("FS::Symlink"); }
  void WriteFile(const std::string&, const std::string&, unsigned) override { NotFaked("FS::WriteFile"); }
};

// Kamailio base: domain, row and dial-plan operations all raise until a fake replaces them.
class UnfakedKamailio : public Kamailio {
 public:
  void ApplyDID(bool, const DialPlan&) override { NotFaked("Kamailio::ApplyDID"); }
  void CreateDomain(const std::string&, const std::string&, const std::string&) override {
    NotFaked("Kamailio::CreateDomain");
  }
  KamailioDomain GetDomain(const std::string&) override { NotFaked("Kamailio::GetDomain"); }
  // GetRows never reads the names it is given; it raises whatever the list holds, empty included.
  std::map<std::string, KamailioRows> GetRows(const std::vector<std::string>&) override {
    NotFaked("Kamailio::GetRows");
  }
  std::vector<std::string> NamesOnAddress(const std::string&) override { NotFaked("Kamailio::NamesOnAddress"); }
  void RenameDomain(const std::string&, const std::string&, const std::string&) override {
    NotFaked("Kamailio::RenameDomain");
  }
  Error RemoveDomain(const std::string&) override { NotFaked("Kamailio::RemoveDomain"); }
  void CreateDomainRows(const std::string&, const std::string&, const std::string&) override {
    NotFaked("Kamailio::CreateDomainRows");
  }
  Error RemoveDomainRows(const std::string&) override { NotFaked("Kamailio::RemoveDomainRows"); }
  void ReloadRows() override { NotFaked("Kamailio::ReloadRows"); }
  std::vector<std::string> TenantNames() override { NotFaked("Kamailio::TenantNames"); }
};

// Container adapter base with the largest set of operations. FakeLXC in the tenant fixture
// overrides only PhysicalDiskspace, so every other container call from a tenant operation raises
// there.
class UnfakedLXC : public LXC {
 public:
  std::string Configure(const std::string&, const std::string&) override { NotFaked("LXC::Configure"); }
  // The raised text is "not faked: LXC::Container", exactly as written here, and Instances below
  // raises "not faked: LXC::Containers". A test that matches on the message must use these texts.
  LxdInstance Instance(const std::string&) override { NotFaked("LXC::Container"); }
  std::vector<LxdInstance> Instances() override { NotFaked("LXC::Containers"); }
  // The three double arguments are ignored; the call raises whatever sizes it is given.
  void Create(const std::string&, const std::string&, double, double, double) override { NotFaked("LXC::Create"); }
  ExecResult ExecCommand(const std::string&, const std::vector<std::string>&) override { NotFaked("LXC::ExecCommand"); }
  int64_t Extensions(const std::string&) override { NotFaked("LXC::Extensions"); }
  int64_t GetMetric(const std::string&, const std::string&) override { NotFaked("LXC::GetMetric"); }
  int64_t GetVADurationMinutes(const std::string&) override { NotFaked("LXC::GetVADurationMinutes"); }
  std::string IP4Address(const std::string&) override { NotFaked("LXC::IP4Address"); }
  std::map<std::string, LxdImage> Images() override { NotFaked("LXC::Images"); }
  void InstallPackage(const std::string&, const std::string&) override { NotFaked("LXC::InstallPackage"); }
  bool IsCentOS(const std::string&) override { NotFaked("LXC::IsCentOS"); }
  bool IsDebian(const std::string&) override { NotFaked("LXC::IsDebian"); }
  bool IsRunning(const std::string&) override { NotFaked("LXC::IsRunning"); }
  PackageRead ReadPackage(const std::string&, const std::string&) override { NotFaked("LXC::ReadPackage"); }
  int64_t PhysicalDiskspace() override { NotFaked("LXC::PhysicalDiskspace"); }
  void PushAPIKeyToTenant(const std::string&, const std::string&, const std::string&) override {
    NotFaked("LXC::PushAPIKeyToTenant");
  }
  void Remove(const std::string&) override { NotFaked("LXC::Remove"); }
  void RemovePackage(const std::string&, const std::string&) override { NotFaked("LXC::RemovePackage"); }
  void Rename(const std::string&, const std::string&, const std::string&) override { NotFaked("LXC::Rename"); }
  void NameInside(const std::string&, const std::string&, const std::string&) override { NotFaked("LXC::NameInside"); }
  std::string SerialNumber(const std::string&) override { NotFaked("LXC::SerialNumber"); }
  void SetUserKey(const std::string&, const std::string&, const std::string&) override { NotFaked("LXC::SetUserKey"); }
  std::vector<std::string> FilterNic(const std::string&) override { NotFaked("LXC::FilterNic"); }
  void SetResourceLimit(const std::string&, double, double, double) override { NotFaked("LXC::SetResourceLimit"); }
  void SetSystemName(const std::string&, const std::string&) override { NotFaked("LXC::SetSystemName"); }
  void Start(const std::string&) override { NotFaked("LXC::Start"); }
  void Stop(const std::string&) override { NotFaked("LXC::Stop"); }
  std::string SystemName(const std::string&) override { NotFaked("LXC::SystemName"); }
  bool TenantHasLocalAuth(const std::string&) override { NotFaked("LXC::TenantHasLocalAuth"); }
  void UpdateProvisionHost(const std::string&, const std::string&) override { NotFaked("LXC::UpdateProvisionHost"); }
  void Upgrade(const std::string&) override { NotFaked("LXC::Upgrade"); }
  bool ValidImage(const std::string&) override { NotFaked("LXC::ValidImage"); }
  std::string VersionNumber(const std::string&) override { NotFaked("LXC::VersionNumber"); }
};

// OIDC base: Get and Post declare a string and an Error as their result, but unfaked they throw
// rather than return an Error, and the timeout argument is never used.
class UnfakedOidcProvider : public OidcProvider {
 public:
  std::pair<std::string, Error> Get(const std::string&, std::chrono::milliseconds) override {
    NotFaked("OidcProvider::Get");
  }
  std::pair<std::string, Error> Post(const std::string&, const std::string&, const std::string&,
                                     std::chrono::milliseconds) override {
    NotFaked("OidcProvider::Post");
  }
};

// The predicate passed to Exchange is never called, because the override raises before it does
// anything.
class UnfakedRadius : public Radius {
 public:
  std::pair<std::string, Error> Exchange(const std::string&, const std::string&, const ExchangeLimits&,
                                         const std::function<bool(std::string_view)>&) override {
    NotFaked("Radius::Exchange");
  }
};

// Shell base: each of Combined, Exec and Output raises for any working directory, command or
// arguments.
class UnfakedShell : public Shell {
 public:
  std::pair<std::string, ShellResult> Combined(const std::optional<std::string>&, const std::string&,
                                               const Args&) override {
    NotFaked("Shell::Combined");
  }
  ShellResult Exec(const std::optional<std::string>&, const std::string&, const Args&) override {
    NotFaked("Shell::Exec");
  }
  std::pair<std::string, ShellResult> Output(const std::optional<std::string>&, const std::string&,
                                             const Args&) override {
    NotFaked("Shell::Output");
  }
};

// FakeSystem in the tenant fixture derives from this base and overrides FQDN, Hostname, Memory,
// NetworkInterfaces and Processors. GetIPAddresses, StartDump and StopDumpAndGetURL still raise
// there.
class UnfakedSystem : public System {
 public:
  std::string FQDN() override { NotFaked("System::FQDN"); }
  std::vector<std::string> GetIPAddresses(const std::string&) override { NotFaked("System::GetIPAddresses"); }
  std::string Hostname() override { NotFaked("System::Hostname"); }
  int64_t Memory() override { NotFaked("System::Memory"); }
  std::vector<NetworkInterface> NetworkInterfaces() override { NotFaked("System::NetworkInterfaces"); }
  int64_t Processors() override { NotFaked("System::Processors"); }
  std::string StartDump() override { NotFaked("System::StartDump"); }
  CaptureDownload StopDumpAndGetURL(const std::string&) override { NotFaked("System::StopDumpAndGetURL"); }
};

}  // namespace vo::testing
