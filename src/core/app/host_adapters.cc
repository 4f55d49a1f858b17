/*
 * Installs the local shell, file system, web server and system adapters into any of those globals
 * still unset, and connects the container adapter.
 */
#include "core/app/host_adapters.h"

#include "host/local/local_apache.h"
#include "host/local/local_fs.h"
#include "host/local/local_lxc.h"
#include "host/local/local_shell.h"
#include "host/local/local_system.h"

namespace vo {

void InstallHostAdapters() {
  if (!shell) shell = new LocalShell;
  if (!fs) fs = new LocalFS;
  if (!apache) apache = new LocalApache;
  if (!host_system) host_system = new LocalSystem;
}

// The result of InitLXC is discarded.
void ConnectContainerAdapter() { (void)InitLXC(); }

}  // namespace vo
