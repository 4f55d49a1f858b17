// The host adapters of the running server, installed in their process-wide
// pointers (`shell`, `fs`, `apache`, `host_system`, `kamailio`, `firewall`,
// `lxc`) by start-up before anything uses them.
#pragma once

#include <string>

#include "core/http_message.h"

namespace vo {

// The host-facts adapter's download registrar: the process-wide hub's
// RegisterStreamedCallback.
std::string HubDownloads(const std::string& suffix, StreamedDownload download);

// Installs the local command runner, file access, web front, host facts (its
// capture downloads on the hub, HubDownloads), SIP proxy and firewall
// adapters, each where none is installed yet (a test driver may have installed
// its own).
void InstallHostAdapters();

// Connects the container adapter to the LXD daemon over its Unix socket and
// installs it, unless a container adapter is installed already. A failure is
// not reported: it becomes the error that every later container operation
// gives.
void ConnectContainerAdapter();

}  // namespace vo
