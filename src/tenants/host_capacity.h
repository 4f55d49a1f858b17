// The host's capacity for the store's checks (store/resources.h), read through
// the host facts (`vo::host_system`) and the container adapter (`vo::lxc`)
// before the store call, so that no store transaction waits on the host.
//
// Thread-safe: as the two adapters.
#pragma once

#include "store/resources.h"

namespace vo {

// The processors, the memory, then the storage pool (an LXD request and two
// `zfs` processes).
HostCapacity ReadHostCapacity();
// The processors, then the memory; the pool is left 0 and not read.
HostCapacity ReadHostProcessorsAndMemory();

}  // namespace vo
