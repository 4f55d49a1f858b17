// LocalLXC: the container adapter over the local LXD daemon and `qorn-lxc`.
//
// Thread-safe: its one field, the LXD client, is set at construction and
// serves several threads at once; the helper runs through the process-wide
// Shell. See host/lxc.h for what each operation promises.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "host/lxc.h"
#include "host/shell.h"
#include "local/lxd_client.h"
#include "local/lxd_exec.h"

namespace vo {

class LocalLXC : public LXC {
 public:
  // `client` null: no usable connection; every operation that needs LXD then
  // raises "no connection to LXD" with `reason`. With a client, an operation
  // made while the last exchange could not reach the daemon probes it first
  // (LxdClient::Reached).
  explicit LocalLXC(std::shared_ptr<LxdClient> client, std::string reason = {});

  std::string Configure(const std::string& name, const std::string& domain) override;
  LxdInstance Instance(const std::string& name) override;
  std::vector<LxdInstance> Instances() override;
  void Create(const std::string& name, const std::string& image, double disk, double memory, double cpu) override;
  ExecResult ExecCommand(const std::string& name, const std::vector<std::string>& command) override;
  int64_t Extensions(const std::string& name) override;
  int64_t GetMetric(const std::string& name, const std::string& metric) override;
  int64_t GetVADurationMinutes(const std::string& name) override;
  std::string IP4Address(const std::string& name) override;
  std::map<std::string, LxdImage> Images() override;
  void InstallPackage(const std::string& name, const std::string& package) override;
  bool IsCentOS(const std::string& name) override;
  bool IsDebian(const std::string& name) override;
  bool IsRunning(const std::string& name) override;
  PackageRead ReadPackage(const std::string& name, const std::string& package) override;
  int64_t PhysicalDiskspace() override;
  void PushAPIKeyToTenant(const std::string& name, const std::string& key_name, const std::string& key) override;
  void Remove(const std::string& name) override;
  void RemovePackage(const std::string& name, const std::string& package) override;
  void Rename(const std::string& old_name, const std::string& new_name, const std::string& domain) override;
  void NameInside(const std::string& name, const std::string& former_name, const std::string& domain) override;
  std::string SerialNumber(const std::string& name) override;
  void SetUserKey(const std::string& name, const std::string& key, const std::string& value) override;
  std::vector<std::string> FilterNic(const std::string& name) override;
  void SetResourceLimit(const std::string& name, double disk, double memory, double cpu) override;
  void SetSystemName(const std::string& name, const std::string& system_name) override;
  void Start(const std::string& name) override;
  void Stop(const std::string& name) override;
  std::string SystemName(const std::string& name) override;
  bool TenantHasLocalAuth(const std::string& name) override;
  void UpdateProvisionHost(const std::string& name, const std::string& domain) override;
  void Upgrade(const std::string& name) override;
  bool ValidImage(const std::string& image) override;
  std::string VersionNumber(const std::string& name) override;
  // One shell run inside the container prints each fact's output and exit
  // code between marker lines; a fact that run does not tell as its own exec
  // would (standard error written, a code LXD reads as a failed exec, the
  // run itself failed or cut at the cap) is read again by its own command.
  RunningTenantFacts TenantFacts(const std::string& name, const std::vector<std::string>& metrics,
                                 bool va_minutes) override;

  // Not part of the interface.
  // Pushes the outbound SIP proxy file into the container; raises.
  void PBXProxyCfg(const std::string& name, const std::string& domain);

  // Tests shorten the waits.
  void set_address_wait(std::chrono::milliseconds wait) { address_wait_ = wait; }
  void set_exec_limits(const LxdExecLimits& limits) { exec_limits_ = limits; }
  // The time limits of commands inside a container (kTenantCommandTime and
  // kTenantPackageTime unless changed here).
  void set_command_times(std::chrono::milliseconds command, std::chrono::milliseconds package) {
    command_time_ = command;
    package_time_ = package;
  }
  std::chrono::milliseconds command_time() const { return command_time_; }
  std::chrono::milliseconds package_time() const { return package_time_; }

 private:
  // The NIC's network and, where LXD manages it, the container's lease.
  void read_network(LxdInstance& record);
  // ExecCommand with the time limit given.
  ExecResult exec(const std::string& name, const std::vector<std::string>& command, std::chrono::milliseconds limit);
  // One command through LXD's exec API within the time limit (raises only
  // when there is no connection).
  LxdExecOutcome run_exec(const std::string& name, const std::vector<std::string>& command,
                          std::chrono::milliseconds limit);
  enum class Distribution { kOther, kCentOS, kDebian };
  // Whether the container has the directory; raises the exec failure that
  // left it unknown (the distribution tests answer no then, upgrades stop).
  bool has_directory(const std::string& name, const char* directory);
  // CentOS first; raises when a test cannot tell.
  Distribution distribution(const std::string& name);
  void upgrade_centos(const std::string& name);
  void upgrade_debian(const std::string& name);
  // Runs a package manager's install or removal within the package time;
  // raises its standard error when it fails.
  void run_package_manager(const std::string& name, const std::vector<std::string>& command);
  void package_action(const std::string& name, const std::string& package, bool install);
  // Each command's result as ExecCommand gives it, from one shell run where
  // it tells them (see TenantFacts).
  std::vector<ExecResult> exec_each(const std::string& name, const std::vector<std::vector<std::string>>& commands);
  // The tenant's IPv4 address once it has one, within the address wait; raises.
  std::string wait_for_address(const std::string& name);
  // Renames the LXD instance (Rename's second step).
  void rename_instance(const std::string& old_name, const std::string& new_name);

  // The client, or the error that there is none.
  LxdClient& client();
  // Runs qorn-lxc; a failure whose standard error holds `success_text` is success.
  void run_helper(const Args& args, const std::string& success_text = {});

  std::shared_ptr<LxdClient> client_;
  std::string reason_;
  std::chrono::milliseconds address_wait_{30000};
  LxdExecLimits exec_limits_;
  std::chrono::milliseconds command_time_{kTenantCommandTime};
  std::chrono::milliseconds package_time_{kTenantPackageTime};
  // The interface whose addresses the proxy file names (read through `host_system`).
  const std::string bridge_ = "lxdbr0";
};

// Builds a container record from LXD's instance and state replies.
LxdInstance InstanceFromLxd(const json& instance, const json& state);
// The IPv4 address of the lease of the NIC `hwaddr` among a network's
// leases (LXD's /1.0/networks/NAME/leases); empty when it has none.
std::string LeaseAddress(const json& leases, const std::string& hwaddr);
// Builds the alias map from LXD's full image list.
std::map<std::string, LxdImage> ImagesFromLxd(const json& images);

// Connects to the LXD daemon at its default socket (a GET of /1.0 proves it
// answers) and installs the process-wide adapter in `lxc`, with or without the
// connection. The error, "failed to connect to LXD: " and the client's text,
// is returned; while the daemon cannot be reached every LXD operation raises
// "no connection to LXD (failed to connect to LXD: ...)", and the first one
// after it is back connects again.
Error InitLXC();

}  // namespace vo
