// Faulty<X>: a forwarding wrapper of host interface X that makes chosen calls
// fail, for the undo paths of the operations that use X.
//
//   LocalApache real;
//   Faulty<Apache> apache(&real);
//   ScopedSwap swap(vo::apache, &apache);
//   FailNth(apache, &Apache::Apply, 2);  // the second Apply from now fails, the rest stay real
//   ... run the task; assert that it left nothing behind ...
//   EXPECT_EQ(apache.calls(&Apache::Apply), 2);
//
// A failing call does not reach the target and fails the way the operation
// itself says it fails: an operation that raises raises the planned error, one
// that returns its error returns it (a Shell operation as a ShellError with
// exit code 1 and the text as its standard error), and one that never fails
// gives its documented failure value (LXC::PhysicalDiskspace 0, LXC::IsCentOS
// false, LXC::TenantHasLocalAuth true, System::FQDN "", ...).
//
// Thread-safe: the counts and plans are locked; calls from several threads are
// counted in the order they take the lock.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <typeinfo>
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

// The calls made of each operation of one adapter and the failures planned for them.
class FaultPlan {
 public:
  // The nth call of `op` (1 is the next one) fails with `message`.
  template <class Op>
  void fail_nth(Op op, int n, std::string message) {
    // The plan stores an absolute call number, the count so far plus n: after two calls of Apply,
    // n = 2 plans call 4. Indexing calls_ creates a zero count for an operation never called yet.
    std::lock_guard lock(mu_);
    std::string key = key_of(op);
    planned_.push_back({key, calls_[key] + n, std::move(message)});
  }
  // Every call of `op` from now on fails with `message`.
  template <class Op>
  void fail_always(Op op, std::string message) {
    // Stored with call number 0, which call() reads as every call; plans are never taken out of
    // the list.
    std::lock_guard lock(mu_);
    planned_.push_back({key_of(op), 0, std::move(message)});
  }
  // How many calls of `op` were made, failed ones included.
  template <class Op>
  int calls(Op op) const {
    // Counts every call since the adapter was built, including calls made before a plan was added;
    // an operation never called reads 0 without adding an entry.
    std::lock_guard lock(mu_);
    auto it = calls_.find(key_of(op));
    return it == calls_.end() ? 0 : it->second;
  }

 protected:
  // Counts a call of `op`; the error it is to fail with, if planned.
  template <class Op>
  Error call(Op op) {
    // The count goes up before the plans are checked, so the call that fails is itself counted.
    // Plans are scanned in the order they were added and the first match gives the message; an nth
    // plan stays in the list but can match only once because the count only grows.
    std::lock_guard lock(mu_);
    std::string key = key_of(op);
    int n = ++calls_[key];
    for (const Planned& p : planned_) {
      if (p.key == key && (p.call == 0 || p.call == n)) return NewError("%s", p.message);
    }
    return std::nullopt;
  }
  // Counts a call of `op` and raises its planned error.
  template <class Op>
  void raise(Op op) {
    // The lock is already released when the error is thrown; callers raise before forwarding, so a
    // failed call never reaches the target.
    if (Error e = call(op)) throw *e;
  }

 private:
  // One planned failure: the operation's key, the absolute call number that fails, and the text of
  // the error.
  struct Planned {
    std::string key;
    int call;  // 0: every call
    std::string message;
  };
  // An operation's identity: its member pointer's type and representation.
  template <class Op>
  static std::string key_of(Op op) {
    // The type name tells apart operations of different signatures or interfaces; the member
    // pointer's bytes tell apart operations of one signature, such as Apache::EnableSite and
    // Apache::RemoveSite.
    std::string key(typeid(Op).name());
    key.append(reinterpret_cast<const char*>(&op), sizeof op);
    return key;
  }

  // Mutable so that the const calls() can lock it too.
  mutable std::mutex mu_;
  // Calls made per operation key, failed ones included.
  std::map<std::string, int> calls_;
  std::vector<Planned> planned_;
};

// Only declared: each interface gets an explicit specialization below, so Faulty of any other
// interface does not compile.
template <class Interface>
class Faulty;

// Makes the nth call (counted from now, 1 the next) of one operation of a
// Faulty adapter fail.
template <class Interface, class Op>
void FailNth(Faulty<Interface>& adapter, Op op, int n, std::string message = "injected failure") {
  // Forwards to the adapter's own FaultPlan; the message defaults to "injected failure".
  adapter.fail_nth(op, n, std::move(message));
}

// Is at once an Apache, through the forwarding wrapper whose constructors it inherits, and a
// FaultPlan, so a test plans failures on the same object it swaps in. Every operation here raises
// its planned error before forwarding.
template <>
class Faulty<Apache> : public ApacheWrapper, public FaultPlan {
 public:
  using ApacheWrapper::ApacheWrapper;
  void Apply() override {
    raise(&Apache::Apply);
    ApacheWrapper::Apply();
  }
  void EnableSite(const std::string& name) override {
    raise(&Apache::EnableSite);
    ApacheWrapper::EnableSite(name);
  }
  void GenerateAliasConfig(const std::string& domain) override {
    raise(&Apache::GenerateAliasConfig);
    ApacheWrapper::GenerateAliasConfig(domain);
  }
  void GenerateHostWhitelist(const std::optional<std::string>& text) override {
    raise(&Apache::GenerateHostWhitelist);
    ApacheWrapper::GenerateHostWhitelist(text);
  }
  void GenerateVirtualHost(const VirtualHost& site) override {
    raise(&Apache::GenerateVirtualHost);
    ApacheWrapper::GenerateVirtualHost(site);
  }
  // Even this query raises: a planned failure gives no answer at all rather than false.
  bool HasSite(const std::string& name) override {
    raise(&Apache::HasSite);
    return ApacheWrapper::HasSite(name);
  }
  void RemoveSite(const std::string& name) override {
    raise(&Apache::RemoveSite);
    ApacheWrapper::RemoveSite(name);
  }
};

// Both Firewall operations raise their planned error before forwarding.
template <>
class Faulty<Firewall> : public FirewallWrapper, public FaultPlan {
 public:
  using FirewallWrapper::FirewallWrapper;
  void Apply(const FirewallRules& rules) override {
    raise(&Firewall::Apply);
    FirewallWrapper::Apply(rules);
  }
  std::vector<IfaceInfo> GetInterfaces() override {
    raise(&Firewall::GetInterfaces);
    return FirewallWrapper::GetInterfaces();
  }
};

// The three operations whose result carries an Error (CreateFile, Stat, Symlink) hand the planned
// error back; the others raise it.
template <>
class Faulty<FS> : public FSWrapper, public FaultPlan {
 public:
  using FSWrapper::FSWrapper;
  void Chmod(const std::string& path, unsigned mode) override {
    raise(&FS::Chmod);
    FSWrapper::Chmod(path, mode);
  }
  // Returns the planned error rather than throwing, the same way the operation reports a failed
  // create.
  Error CreateFile(const std::string& path, const std::string& data, unsigned mode) override {
    if (Error e = call(&FS::CreateFile)) return e;
    return FSWrapper::CreateFile(path, data, mode);
  }
  void Mkdir(const std::string& path, unsigned mode) override {
    raise(&FS::Mkdir);
    FSWrapper::Mkdir(path, mode);
  }
  std::string ReadBinFile(const std::string& path) override {
    raise(&FS::ReadBinFile);
    return FSWrapper::ReadBinFile(path);
  }
  std::string ReadFile(const std::string& path) override {
    raise(&FS::ReadFile);
    return FSWrapper::ReadFile(path);
  }
  std::string ReadRegularFile(const std::string& path, size_t max_size) override {
    raise(&FS::ReadRegularFile);
    return FSWrapper::ReadRegularFile(path, max_size);
  }
  void Remove(const std::string& path) override {
    raise(&FS::Remove);
    FSWrapper::Remove(path);
  }
  std::pair<struct stat, Error> Stat(const std::string& path) override {
    // A planned failure gives a zero-initialized stat with the error, and the target is not
    // consulted.
    if (Error e = call(&FS::Stat)) return {{}, e};
    return FSWrapper::Stat(path);
  }
  Error Symlink(const std::string& link_target, const std::string& link) override {
    if (Error e = call(&FS::Symlink)) return e;
    return FSWrapper::Symlink(link_target, link);
  }
  void WriteFile(const std::string& path, const std::string& data, unsigned mode) override {
    raise(&FS::WriteFile);
    FSWrapper::WriteFile(path, data, mode);
  }
};

// The void and value operations raise; GetDomain, RemoveDomain and RemoveDomainRows return their
// failure instead.
template <>
class Faulty<Kamailio> : public KamailioWrapper, public FaultPlan {
 public:
  using KamailioWrapper::KamailioWrapper;
  void ApplyDID(bool enabled, const DialPlan& plan) override {
    raise(&Kamailio::ApplyDID);
    KamailioWrapper::ApplyDID(enabled, plan);
  }
  void CreateDomain(const std::string& name, const std::string& domain, const std::string& address) override {
    raise(&Kamailio::CreateDomain);
    KamailioWrapper::CreateDomain(name, domain, address);
  }
  KamailioDomain GetDomain(const std::string& name) override {
    // A planned failure yields an empty domain together with the error.
    if (Error e = call(&Kamailio::GetDomain)) return {"", e};
    return KamailioWrapper::GetDomain(name);
  }
  std::map<std::string, KamailioRows> GetRows(const std::vector<std::string>& names) override {
    raise(&Kamailio::GetRows);
    return KamailioWrapper::GetRows(names);
  }
  std::vector<std::string> NamesOnAddress(const std::string& address) override {
    raise(&Kamailio::NamesOnAddress);
    return KamailioWrapper::NamesOnAddress(address);
  }
  void RenameDomain(const std::string& old_name, const std::string& new_name, const std::string& domain) override {
    raise(&Kamailio::RenameDomain);
    KamailioWrapper::RenameDomain(old_name, new_name, domain);
  }
  Error RemoveDomain(const std::string& name) override {
    if (Error e = call(&Kamailio::RemoveDomain)) return e;
    return KamailioWrapper::RemoveDomain(name);
  }
  void CreateDomainRows(const std::string& name, const std::string& domain, const std::string& address) override {
    raise(&Kamailio::CreateDomainRows);
    KamailioWrapper::CreateDomainRows(name, domain, address);
  }
  Error RemoveDomainRows(const std::string& name) override {
    if (Error e = call(&Kamailio::RemoveDomainRows)) return e;
    return KamailioWrapper::RemoveDomainRows(name);
  }
  void ReloadRows() override {
    raise(&Kamailio::ReloadRows);
    KamailioWrapper::ReloadRows();
  }
  std::vector<std::string> TenantNames() override {
    raise(&Kamailio::TenantNames);
    return KamailioWrapper::TenantNames();
  }
};

// Failures take four forms here: most operations raise; ExecCommand and ReadPackage return the
// error inside their result; the queries such as Extensions, IsCentOS and SerialNumber return a
// fixed value with no error; UpdateProvisionHost returns quietly.
template <>
class Faulty<LXC> : public LXCWrapper, public FaultPlan {
 public:
  using LXCWrapper::LXCWrapper;
  std::string Configure(const std::string& name, const std::string& domain) override {
    raise(&LXC::Configure);
    return LXCWrapper::Configure(name, domain);
  }
  LxdInstance Instance(const std::string& name) override {
    raise(&LXC::Instance);
    return LXCWrapper::Instance(name);
  }
  std::vector<LxdInstance> Instances() override {
    raise(&LXC::Instances);
    return LXCWrapper::Instances();
  }
  void Create(const std::string& name, const std::string& image, double disk, double memory, double cpu) override {
    raise(&LXC::Create);
    LXCWrapper::Create(name, image, disk, memory, cpu);
  }
  ExecResult ExecCommand(const std::string& name, const std::vector<std::string>& command) override {
    // A planned failure gives exit code -1, empty output and the error, and the command is not
    // run.
    if (Error e = call(&LXC::ExecCommand)) return {-1, "", e};
    return LXCWrapper::ExecCommand(name, command);
  }
  int64_t Extensions(const std::string& name) override {
    // The planned error is dropped: the caller sees only 0.
    if (call(&LXC::Extensions)) return 0;
    return LXCWrapper::Extensions(name);
  }
  int64_t GetMetric(const std::string& name, const std::string& metric) override {
    if (call(&LXC::GetMetric)) return 0;
    return LXCWrapper::GetMetric(name, metric);
  }
  int64_t GetVADurationMinutes(const std::string& name) override {
    if (call(&LXC::GetVADurationMinutes)) return 0;
    return LXCWrapper::GetVADurationMinutes(name);
  }
  std::string IP4Address(const std::string& name) override {
    raise(&LXC::IP4Address);
    return LXCWrapper::IP4Address(name);
  }
  std::map<std::string, LxdImage> Images() override {
    raise(&LXC::Images);
    return LXCWrapper::Images();
  }
  void InstallPackage(const std::string& name, const std::string& package) override {
    raise(&LXC::InstallPackage);
    LXCWrapper::InstallPackage(name, package);
  }
  bool IsCentOS(const std::string& name) override {
    if (call(&LXC::IsCentOS)) return false;
    return LXCWrapper::IsCentOS(name);
  }
  bool IsDebian(const std::string& name) override {
    if (call(&LXC::IsDebian)) return false;
    return LXCWrapper::IsDebian(name);
  }
  bool IsRunning(const std::string& name) override {
    raise(&LXC::IsRunning);
    return LXCWrapper::IsRunning(name);
  }
  PackageRead ReadPackage(const std::string& name, const std::string& package) override {
    // Reports the package state as kUnreadable and carries the planned error as its reason.
    if (Error e = call(&LXC::ReadPackage)) return {PackageRead::State::kUnreadable, e};
    return LXCWrapper::ReadPackage(name, package);
  }
  int64_t PhysicalDiskspace() override {
    if (call(&LXC::PhysicalDiskspace)) return 0;
    return LXCWrapper::PhysicalDiskspace();
  }
  void PushAPIKeyToTenant(const std::string& name, const std::string& key_name, const std::string& key) override {
    raise(&LXC::PushAPIKeyToTenant);
    LXCWrapper::PushAPIKeyToTenant(name, key_name, key);
  }
  void Remove(const std::string& name) override {
    raise(&LXC::Remove);
    LXCWrapper::Remove(name);
  }
  void RemovePackage(const std::string& name, const std::string& package) override {
    raise(&LXC::RemovePackage);
    LXCWrapper::RemovePackage(name, package);
  }
  void Rename(const std::string& old_name, const std::string& new_name, const std::string& domain) override {
    raise(&LXC::Rename);
    LXCWrapper::Rename(old_name, new_name, domain);
  }
  void NameInside(const std::string& name, const std::string& former_name, const std::string& domain) override {
    raise(&LXC::NameInside);
    LXCWrapper::NameInside(name, former_name, domain);
  }
  std::string SerialNumber(const std::string& name) override {
    if (call(&LXC::SerialNumber)) return "";
    return LXCWrapper::SerialNumber(name);
  }
  void SetUserKey(const std::string& name, const std::string& key, const std::string& value) override {
    raise(&LXC::SetUserKey);
    LXCWrapper::SetUserKey(name, key, value);
  }
  void SetResourceLimit(const std::string& name, double disk, double memory, double cpu) override {
    raise(&LXC::SetResourceLimit);
    LXCWrapper::SetResourceLimit(name, disk, memory, cpu);
  }
  void SetSystemName(const std::string& name, const std::string& system_name) override {
    raise(&LXC::SetSystemName);
    LXCWrapper::SetSystemName(name, system_name);
  }
  void Start(const std::string& name) override {
    raise(&LXC::Start);
    LXCWrapper::Start(name);
  }
  void Stop(const std::string& name) override {
    raise(&LXC::Stop);
    LXCWrapper::Stop(name);
  }
  std::string SystemName(const std::string& name) override {
    if (call(&LXC::SystemName)) return "";
    return LXCWrapper::SystemName(name);
  }
  bool TenantHasLocalAuth(const std::string& name) override {
    // A planned failure gives true, unlike IsCentOS and IsDebian, which give false.
    if (call(&LXC::TenantHasLocalAuth)) return true;
    return LXCWrapper::TenantHasLocalAuth(name);
  }
  void UpdateProvisionHost(const std::string& name, const std::string& domain) override {
    // A planned failure neither raises nor reaches the target, so only calls() shows that the call
    // was made.
    if (call(&LXC::UpdateProvisionHost)) return;
    LXCWrapper::UpdateProvisionHost(name, domain);
  }
  void Upgrade(const std::string& name) override {
    raise(&LXC::Upgrade);
    LXCWrapper::Upgrade(name);
  }
  bool ValidImage(const std::string& image) override {
    raise(&LXC::ValidImage);
    return LXCWrapper::ValidImage(image);
  }
  std::string VersionNumber(const std::string& name) override {
    if (call(&LXC::VersionNumber)) return "";
    return LXCWrapper::VersionNumber(name);
  }
};

// Both operations return an empty body with the planned error instead of making the request.
template <>
class Faulty<OidcProvider> : public OidcProviderWrapper, public FaultPlan {
 public:
  using OidcProviderWrapper::OidcProviderWrapper;
  std::pair<std::string, Error> Get(const std::string& url, std::chrono::milliseconds limit) override {
    if (Error e = call(&OidcProvider::Get)) return {"", e};
    return OidcProviderWrapper::Get(url, limit);
  }
  std::pair<std::string, Error> Post(const std::string& url, const std::string& content_type, const std::string& body,
                                     std::chrono::milliseconds limit) override {
    if (Error e = call(&OidcProvider::Post)) return {"", e};
    return OidcProviderWrapper::Post(url, content_type, body, limit);
  }
};

template <>
class Faulty<Radius> : public RadiusWrapper, public FaultPlan {
 public:
  using RadiusWrapper::RadiusWrapper;
  std::pair<std::string, Error> Exchange(const std::string& address, const std::string& request,
                                         const ExchangeLimits& limits,
                                         const std::function<bool(std::string_view)>& take) override {
    // On a planned failure the take callback is never invoked and the body is empty.
    if (Error e = call(&Radius::Exchange)) return {"", e};
    return RadiusWrapper::Exchange(address, request, limits, take);
  }
};

// Each operation returns a failed ShellResult built by failure(), with empty output for Combined
// and Output; the program is not run.
template <>
class Faulty<Shell> : public ShellWrapper, public FaultPlan {
 public:
  using ShellWrapper::ShellWrapper;
  std::pair<std::string, ShellResult> Combined(const std::optional<std::string>& stdin_data, const std::string& program,
                                               const Args& args) override {
    if (Error e = call(&Shell::Combined)) return {"", failure(*e)};
    return ShellWrapper::Combined(stdin_data, program, args);
  }
  ShellResult Exec(const std::optional<std::string>& stdin_data, const std::string& program,
                   const Args& args) override {
    if (Error e = call(&Shell::Exec)) return failure(*e);
    return ShellWrapper::Exec(stdin_data, program, args);
  }
  std::pair<std::string, ShellResult> Output(const std::optional<std::string>& stdin_data, const std::string& program,
                                             const Args& args) override {
    if (Error e = call(&Shell::Output)) return {"", failure(*e)};
    return ShellWrapper::Output(stdin_data, program, args);
  }

 private:
  // The message and the standard error both carry the planned text, with exit code 1, so code that
  // reports a command's standard error shows that text.
  static ShellError failure(const WrappedError& e) { return ShellError(e.message(), 1, e.message()); }
};

// FQDN and Memory give "" and 0 on a planned failure; the other operations raise.
template <>
class Faulty<System> : public SystemWrapper, public FaultPlan {
 public:
  using SystemWrapper::SystemWrapper;
  std::string FQDN() override {
    if (call(&System::FQDN)) return "";
    return SystemWrapper::FQDN();
  }
  std::vector<std::string> GetIPAddresses(const std::string& interface_name) override {
    raise(&System::GetIPAddresses);
    return SystemWrapper::GetIPAddresses(interface_name);
  }
  std::string Hostname() override {
    raise(&System::Hostname);
    return SystemWrapper::Hostname();
  }
  int64_t Memory() override {
    if (call(&System::Memory)) return 0;
    return SystemWrapper::Memory();
  }
  std::vector<NetworkInterface> NetworkInterfaces() override {
    raise(&System::NetworkInterfaces);
    return SystemWrapper::NetworkInterfaces();
  }
  int64_t Processors() override {
    raise(&System::Processors);
    return SystemWrapper::Processors();
  }
  std::string StartDump() override {
    raise(&System::StartDump);
    return SystemWrapper::StartDump();
  }
  CaptureDownload StopDumpAndGetURL(const std::string& id) override {
    raise(&System::StopDumpAndGetURL);
    return SystemWrapper::StopDumpAndGetURL(id);
  }
};

}  // namespace vo::testing
