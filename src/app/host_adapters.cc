/*
 * Fills each process-wide adapter pointer that is still null with a local implementation, so any
 * adapter set earlier is kept; the host-facts adapter gets the meminfo path, the capture timeout
 * and HubDownloads, which hands each capture download to the hub's streamed-callback registry.
 */
#include "app/host_adapters.h"

#include "local/local_apache.h"
#include "local/local_firewall.h"
#include "local/local_fs.h"
#include "local/local_kamailio.h"
#include "local/local_lxc.h"
#include "local/local_oidc_provider.h"
#include "local/local_radius.h"
#include "local/local_shell.h"
#include "local/local_system.h"
#include "server/hub.h"

namespace vo {

std::string HubDownloads(const std::string& suffix, StreamedDownload download) {
  return hub().RegisterStreamedCallback(suffix, std::move(download));
}

void InstallHostAdapters() {
  if (!shell) shell = new LocalShell;
  if (!fs) fs = new LocalFS;
  if (!apache) apache = new LocalApache;
  if (!host_system)
    host_system = new LocalSystem(LocalSystem::kMeminfoPath, LocalSystem::kCaptureTimeout, HubDownloads);
  if (!kamailio) kamailio = new LocalKamailio;
  if (!firewall) firewall = new LocalFirewall;
  if (!radius) radius = new LocalRadius;
  if (!oidc_provider) oidc_provider = new LocalOidcProvider;
}

void ConnectContainerAdapter() {
  // The result of InitLXC is discarded, so start-up continues either way.
  if (!lxc) (void)InitLXC();
}

}  // namespace vo
