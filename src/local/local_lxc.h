// LocalLXC: the container adapter over the local LXD daemon and `qorn-lxc`.
//
// Thread-safe: its one field, the LXD client, is set at construction and
// serves several threads at once; the helper runs through the process-wide
// Shell. See host/lxc.h for what each operation promises.
#pragma once

#include <memory>
#include <string>

#include "local/lxd_client.h"
#include "host/lxc.h"
#include "host/shell.h"

namespace vo {

class LocalLXC : public LXC {
 public:
  // `client` null: no usable connection; every operation that needs LXD then
  // raises "no connection to LXD" with `reason`.
  explicit LocalLXC(std::shared_ptr<LxdClient> client, std::string reason = {});

  void Configure(const std::string& name) override;
  container Container(const std::string& name) override;
  std::vector<container> Containers() override;
  void Create(const std::string& name, const std::string& image, double disk, double memory,
              double cpu) override;
  ExecResult ExecCommand(const std::string& name, const std::vector<std::string>& command) override;
  int64_t Extensions(const std::string& name) override;
  int64_t GetMetric(const std::string& name, const std::string& metric) override;
  int64_t GetVADurationMinutes(const std::string& name) override;
  std::string IP4Address(const std::string& name) override;
  std::map<std::string, lxc_image> Images() override;
  void InstallPackage(const std::string& name, const std::string& package) override;
  bool IsCentOS(const std::string& name) override;
  bool IsDebian(const std::string& name) override;
  bool IsRunning(const std::string& name) override;
  int64_t PhysicalDiskspace() override;
  Error PushAPIKeyToTenant(const std::string& name, const std::string& key_name,
                           const std::string& key) override;
  void Remove(const std::string& name) override;
  void RemovePackage(const std::string& name, const std::string& package) override;
  void Rename(const std::string& old_name, const std::string& new_name) override;
  std::string SerialNumber(const std::string& name) override;
  void SetResourceLimit(const std::string& name, double disk, double memory, double cpu) override;
  void SetSystemName(const std::string& name, const std::string& system_name) override;
  void Start(const std::string& name) override;
  void Stop(const std::string& name) override;
  std::string SystemName(const std::string& name) override;
  bool TenantHasLocalAuth(const std::string& name) override;
  void UpdateProvisionHost(const std::string& name, const std::string& domain) override;
  Error Upgrade(const std::string& name) override;
  bool ValidImage(const std::string& image) override;
  std::string VersionNumber(const std::string& name) override;

 private:
  // The client, or the error that there is none.
  LxdClient& client();
  // Runs qorn-lxc; a failure whose standard error holds `success_text` is success.
  void run_helper(const Args& args, const std::string& success_text = {});

  std::shared_ptr<LxdClient> client_;
  std::string reason_;
};

// Builds a container record from LXD's instance and state replies.
container ContainerFromLxd(const json& instance, const json& state);
// Builds the alias map from LXD's full image list.
std::map<std::string, lxc_image> ImagesFromLxd(const json& images);

// Connects to the LXD daemon at its default socket (a GET of /1.0 proves it
// answers) and installs the process-wide adapter in `lxc`, with or without the
// connection. The error, "failed to connect to LXD: " and the client's text,
// is returned and is the reason every later LXD operation gives.
Error InitLXC();

}  // namespace vo
