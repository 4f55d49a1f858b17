// LXC: the tenants' LXD system containers, one per tenant, named like the tenant.
//
// Thread-safe: the adapter holds no lock and no state but its LXD connection,
// which serves several threads at once. Creating, limiting, starting, stopping
// and deleting a container is left to the host helper `qorn-lxc` (run through
// the Shell); everything else asks the LXD daemon afresh. Raises or returns:
// ExecCommand returns the command's exit code and error (callers branch on
// them), ReadPackage returns its state (a failed read is unreadable, with its
// error), the tenant probes give a default (Extensions, GetMetric,
// GetVADurationMinutes, IsCentOS, IsDebian, PhysicalDiskspace,
// TenantHasLocalAuth) and UpdateProvisionHost only writes warnings, shapes
// that are part of the interface's contract and stay; none of these raises,
// every other operation raises. Errors of the helper are raised as the
// ShellError itself (its text is "exit status N", not the helper's message),
// errors of LXD as a WrappedError with LXD's text. Without a connection to LXD
// every operation that needs it raises a clear error saying so.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"

namespace vo {

// The longest a command inside a tenant container may run. Everything the
// tenant's root could make wait (a file turned into a FIFO, a tool that never
// returns) is bounded: past its time the command is ended and counts as
// failed. Every command gets kTenantCommandTime (the facts, the provisioning
// look-ups, package reads, the usage reply, the steps of a rename); the
// package manager's upgrades, installs and removals, which legitimately take
// long, get kTenantPackageTime.
inline constexpr std::chrono::seconds kTenantCommandTime{30};
inline constexpr std::chrono::seconds kTenantPackageTime{30 * 60};

// One address of a container's network interface, as LXD reports it.
struct LxdInstanceAddress {
  std::string family;   // "inet" or "inet6"
  std::string address;  // without prefix length
  std::string scope;    // "global", "link", "local"
};

struct LxdInstanceInterface {
  std::vector<LxdInstanceAddress> addresses;
};

struct LxdInstanceState {
  std::map<std::string, LxdInstanceInterface> network;  // by interface name ("eth0")
};

// The keys under which tenant tasks mark a container, as evidence for the
// settlement of a task that a killed process left (tenants/recovery.h):
// the identifier of the tenant whose creation finished with this container,
// kept for as long as the container lives;
constexpr const char kCreatedForKey[] = "user.vo.created-for";
// and the kind of the update, removal or stop under way on it, cleared when it
// ends.
constexpr const char kTaskUnderWayKey[] = "user.vo.task";

// From the container's expanded configuration; empty when not set.
struct LxdInstanceConfig {
  std::string cpu_allowance;   // "limits.cpu.allowance"
  std::string memory;          // "limits.memory"
  std::string created_for;     // kCreatedForKey
  std::string task_under_way;  // kTaskUnderWayKey
};

// An expanded device of type "disk".
struct LxdInstanceDevice {
  std::string path;
  std::string size;
};

// The NIC keys that make LXD drop what a container sends from an address
// that is not its own ("security.mac_filtering", "security.ipv4_filtering").
constexpr const char kMacFilteringKey[] = "security.mac_filtering";
constexpr const char kIPv4FilteringKey[] = "security.ipv4_filtering";

// The NIC that is the container's "eth0" (its "name", or the device's own
// name when it has none), from the expanded devices.
struct LxdInstanceNic {
  std::string device;                         // the device's name; empty: the container has no such NIC
  std::map<std::string, std::string> config;  // the device's keys, as LXD holds them
  std::string network;                        // "network", else "parent": the LXD network or host bridge
  bool managed_network = false;               // LXD manages that network (its DHCP leases, its filtering)
  std::string hwaddr;                         // "volatile.DEVICE.hwaddr"

  // The filtering keys (below) that the network allows and that are not on
  // yet: MAC filtering always, IPv4 filtering where LXD holds the address
  // (a configured "ipv4.address" or a managed network; LXD refuses it on a
  // bridge it does not manage without one). None without a NIC.
  std::vector<std::string> MissingFiltering() const;
};

// The adapter's view of one LXD container, filled from LXD's replies.
struct LxdInstance {
  std::string name;
  std::string status;  // LXD's status word: "Running", "Stopped", ...
  LxdInstanceState state;
  LxdInstanceConfig config;
  std::map<std::string, LxdInstanceDevice> devices;  // disk devices by name
  LxdInstanceNic nic;
  // The IPv4 address LXD gave the container, which its root cannot change:
  // the NIC's configured "ipv4.address", or its lease on a network LXD
  // manages; empty when LXD holds none (a bridge LXD does not manage).
  std::string given_ip4;

  // The given address; without one, the first "inet" address of "eth0" with
  // scope "global" as LXD reports it; empty when none.
  std::string IP4Address() const;
  // Cores from an allowance "Ams/Bms": B divided by A; 0 when it does not match
  // or A is 0. A number past 64 bits raises the conversion error.
  double CPULimit() const;
  // Whole gibibytes of "limits.memory".
  double MemoryLimit() const;
  // Whole gibibytes of the size of the disk device "root" mounted at "/"; else 0.
  double DiskspaceLimit() const;
};

// One LXD image. Only description and version are read by callers; a missing
// property is an empty text.
struct LxdImage {
  std::string architecture;
  bool auto_update = false;
  bool cached = false;
  std::string created;
  std::string description;  // image property "description"
  std::string expires;
  std::string fingerprint;
  std::string last_used;
  bool public_ = false;  // LXD's "public"
  std::string kind;      // LXD's image type
  int64_t size = 0;      // bytes
  std::string uploaded;
  std::string version;  // image property "version"
};

// The facts a scan reads inside a running tenant (LXC::TenantFacts).
struct RunningTenantFacts {
  std::string system_name, serial, version;
  int64_t extensions = 0;
  std::vector<int64_t> metrics;  // GetMetric of each metric asked for, in that order
  int64_t va_minutes = 0;        // GetVADurationMinutes, when asked for
};

// What a read of one package inside a container found (LXC::ReadPackage).
struct PackageRead {
  enum class State {
    kInstalled,
    kAbsent,      // the package manager was asked and has no such package installed
    kUnmanaged,   // no package manager the adapter knows: nothing is installed or removed
    kUnreadable,  // the container could not be asked, or gave no answer to go by
  };
  State state = State::kUnreadable;
  Error error;  // why it could not be read
  bool Installed() const { return state == State::kInstalled; }
  bool Absent() const { return state == State::kAbsent; }
  bool Unreadable() const { return state == State::kUnreadable; }
};

// The result of ExecCommand.
struct ExecResult {
  int code = 0;            // the command's exit code
  std::string output;      // its standard output
  Error error;             // set when it could not run, or wrote to standard error
  bool timed_out = false;  // it was ended at its time limit (error set, code -1)
};

class LXC {
 public:
  virtual ~LXC() = default;
  // The container's part of a tenant's first configuration: starts it, pushes
  // the outbound SIP proxy file (the tenant under `domain`), then waits for
  // the container's IPv4 address and returns it; raises. The SIP proxy's rows
  // are the tenant operation's (tenants/configure.h).
  virtual std::string Configure(const std::string& name, const std::string& domain) = 0;
  // The container and its runtime state (two LXD requests).
  virtual LxdInstance Instance(const std::string& name) = 0;
  // Every container LXD knows, in LXD's order.
  virtual std::vector<LxdInstance> Instances() = 0;
  // Runs "qorn-lxc init IMAGE NAME --cpu %.1f --hd %.0fGiB --mem %.0fMiB"
  // (disk and memory in gigabytes, memory written in mebibytes). An image alias
  // that begins with "-" is refused before anything runs.
  virtual void Create(const std::string& name, const std::string& image, double disk, double memory, double cpu) = 0;
  // Runs a command inside the container, ended after kTenantCommandTime;
  // never raises.
  virtual ExecResult ExecCommand(const std::string& name, const std::vector<std::string>& command) = 0;
  // Tenant facts read by commands inside the container; 0 or empty on failure.
  virtual int64_t Extensions(const std::string& name) = 0;
  virtual int64_t GetMetric(const std::string& name, const std::string& metric) = 0;
  virtual int64_t GetVADurationMinutes(const std::string& name) = 0;
  // Instance(name)'s IPv4 address (see LxdInstance::IP4Address).
  virtual std::string IP4Address(const std::string& name) = 0;
  // Every image under each of its aliases; images without alias are left out.
  virtual std::map<std::string, LxdImage> Images() = 0;
  virtual void InstallPackage(const std::string& name, const std::string& package) = 0;
  // Distribution tests; false on failure.
  virtual bool IsCentOS(const std::string& name) = 0;
  virtual bool IsDebian(const std::string& name) = 0;
  // Instance(name)'s status is exactly "Running".
  virtual bool IsRunning(const std::string& name) = 0;
  // Whether the package is installed, asked of the container's package
  // manager (the container must run); never raises: a failed read is
  // unreadable, never absent.
  virtual PackageRead ReadPackage(const std::string& name, const std::string& package) = 0;
  // The storage pool "default" in bytes; 0 on any failure, never raises.
  virtual int64_t PhysicalDiskspace() = 0;
  // Writes the tenant's own API key, encrypted, into the container.
  virtual void PushAPIKeyToTenant(const std::string& name, const std::string& key_name, const std::string& key) = 0;
  // Runs "qorn-lxc delete NAME"; a helper error mentioning "not found" is success.
  virtual void Remove(const std::string& name) = 0;
  virtual void RemovePackage(const std::string& name, const std::string& package) = 0;
  // The container's part of a tenant's rename: stops it, renames it, starts it
  // under the new name, and makes its host name, hosts file, provisioning host
  // and proxy file name it (under `domain`, the one its SIP rows were made
  // under); raises. The SIP proxy's rows are the tenant operation's
  // (tenants/configure.h).
  virtual void Rename(const std::string& old_name, const std::string& new_name, const std::string& domain) = 0;
  // The container's own setup for its name, as Rename leaves it: the host
  // name, the hosts file (whole host names `former_name` become `name`), the
  // provisioning host and the proxy file, under `domain`. Every step is
  // harmless to repeat, so a rename stopped half way is finished by running it
  // again. The container must run; raises.
  virtual void NameInside(const std::string& name, const std::string& former_name, const std::string& domain) = 0;
  virtual std::string SerialNumber(const std::string& name) = 0;
  // Sets a "user." key of the container's own configuration; an empty value
  // removes it. Any other key is refused before anything changes; raises.
  virtual void SetUserKey(const std::string& name, const std::string& key, const std::string& value) = 0;
  // Turns on LXD's filtering of the container's eth0 NIC, as far as its
  // network allows: MAC filtering always, IPv4 filtering where LXD holds the
  // address it gave (a configured "ipv4.address" or a managed network). A
  // NIC from a profile gets a device of the container's own with the same
  // keys. Returns the keys it turned on (none when they were on already, or
  // the container has no eth0 NIC); raises LXD's refusal.
  virtual std::vector<std::string> FilterNic(const std::string& name) = 0;
  // Runs "qorn-lxc res cfg NAME --cpu .. --hd .. --mem .." with Create's forms.
  virtual void SetResourceLimit(const std::string& name, double disk, double memory, double cpu) = 0;
  virtual void SetSystemName(const std::string& name, const std::string& system_name) = 0;
  // Runs "qorn-lxc start NAME"; "The container is already running" is success.
  virtual void Start(const std::string& name) = 0;
  // Runs "qorn-lxc stop NAME"; "The container is already stopped" is success.
  virtual void Stop(const std::string& name) = 0;
  virtual std::string SystemName(const std::string& name) = 0;
  // True on failure.
  virtual bool TenantHasLocalAuth(const std::string& name) = 0;
  // Points the container's provisioning host at NAME.DOMAIN (DOMAIN the
  // published domain, as the tenant operations work it out). Never fails;
  // writes warnings.
  virtual void UpdateProvisionHost(const std::string& name, const std::string& domain) = 0;
  // Upgrades the container's packages with its distribution's package manager
  // (each step within kTenantPackageTime, as InstallPackage and RemovePackage).
  virtual void Upgrade(const std::string& name) = 0;
  // True when Images() has exactly this alias; false for a text beginning with
  // "-" (the helper would read it as an option).
  virtual bool ValidImage(const std::string& image) = 0;
  virtual std::string VersionNumber(const std::string& name) = 0;
  // SystemName, SerialNumber, VersionNumber and Extensions, then GetMetric of
  // each of `metrics` and, when `va_minutes`, GetVADurationMinutes: each fact
  // what its own operation gives, failures included, read in that order. This
  // default calls those operations; LocalLXC reads every fact with one command.
  virtual RunningTenantFacts TenantFacts(const std::string& name, const std::vector<std::string>& metrics,
                                         bool va_minutes) {
    RunningTenantFacts facts{SystemName(name), SerialNumber(name), VersionNumber(name), Extensions(name), {}, 0};
    for (const std::string& metric : metrics) facts.metrics.push_back(GetMetric(name, metric));
    if (va_minutes) facts.va_minutes = GetVADurationMinutes(name);
    return facts;
  }
};

// Forwards every operation to another adapter: a test derives from it and
// overrides the one operation it wants to fail or observe, keeping the rest real.
// TenantFacts is the default one, through this wrapper's own fact operations,
// so that a test's override of one fact applies to it too.
class LXCWrapper : public LXC {
 public:
  explicit LXCWrapper(LXC* target) : target_(target) {}
  LXC* target() const { return target_; }

  std::string Configure(const std::string& name, const std::string& domain) override {
    return target_->Configure(name, domain);
  }
  LxdInstance Instance(const std::string& name) override { return target_->Instance(name); }
  std::vector<LxdInstance> Instances() override { return target_->Instances(); }
  void Create(const std::string& name, const std::string& image, double disk, double memory, double cpu) override {
    target_->Create(name, image, disk, memory, cpu);
  }
  ExecResult ExecCommand(const std::string& name, const std::vector<std::string>& command) override {
    return target_->ExecCommand(name, command);
  }
  int64_t Extensions(const std::string& name) override { return target_->Extensions(name); }
  int64_t GetMetric(const std::string& name, const std::string& metric) override {
    return target_->GetMetric(name, metric);
  }
  int64_t GetVADurationMinutes(const std::string& name) override { return target_->GetVADurationMinutes(name); }
  std::string IP4Address(const std::string& name) override { return target_->IP4Address(name); }
  std::map<std::string, LxdImage> Images() override { return target_->Images(); }
  void InstallPackage(const std::string& name, const std::string& package) override {
    target_->InstallPackage(name, package);
  }
  bool IsCentOS(const std::string& name) override { return target_->IsCentOS(name); }
  bool IsDebian(const std::string& name) override { return target_->IsDebian(name); }
  bool IsRunning(const std::string& name) override { return target_->IsRunning(name); }
  PackageRead ReadPackage(const std::string& name, const std::string& package) override {
    return target_->ReadPackage(name, package);
  }
  int64_t PhysicalDiskspace() override { return target_->PhysicalDiskspace(); }
  void PushAPIKeyToTenant(const std::string& name, const std::string& key_name, const std::string& key) override {
    target_->PushAPIKeyToTenant(name, key_name, key);
  }
  void Remove(const std::string& name) override { target_->Remove(name); }
  void RemovePackage(const std::string& name, const std::string& package) override {
    target_->RemovePackage(name, package);
  }
  void Rename(const std::string& old_name, const std::string& new_name, const std::string& domain) override {
    target_->Rename(old_name, new_name, domain);
  }
  void NameInside(const std::string& name, const std::string& former_name, const std::string& domain) override {
    target_->NameInside(name, former_name, domain);
  }
  std::string SerialNumber(const std::string& name) override { return target_->SerialNumber(name); }
  void SetUserKey(const std::string& name, const std::string& key, const std::string& value) override {
    target_->SetUserKey(name, key, value);
  }
  std::vector<std::string> FilterNic(const std::string& name) override { return target_->FilterNic(name); }
  void SetResourceLimit(const std::string& name, double disk, double memory, double cpu) override {
    target_->SetResourceLimit(name, disk, memory, cpu);
  }
  void SetSystemName(const std::string& name, const std::string& system_name) override {
    target_->SetSystemName(name, system_name);
  }
  void Start(const std::string& name) override { target_->Start(name); }
  void Stop(const std::string& name) override { target_->Stop(name); }
  std::string SystemName(const std::string& name) override { return target_->SystemName(name); }
  bool TenantHasLocalAuth(const std::string& name) override { return target_->TenantHasLocalAuth(name); }
  void UpdateProvisionHost(const std::string& name, const std::string& domain) override {
    target_->UpdateProvisionHost(name, domain);
  }
  void Upgrade(const std::string& name) override { target_->Upgrade(name); }
  bool ValidImage(const std::string& image) override { return target_->ValidImage(image); }
  std::string VersionNumber(const std::string& name) override { return target_->VersionNumber(name); }

 private:
  LXC* target_;
};

// The process-wide container adapter; set at start-up (tests swap in fakes).
extern LXC* lxc;

}  // namespace vo
