/*
 * Fills a capacity record from the host facts; only the full read also adds the storage pool from
 * the container adapter.
 */
#include "tenants/host_capacity.h"

#include "host/lxc.h"
#include "host/system.h"

namespace vo {

HostCapacity ReadHostProcessorsAndMemory() {
  HostCapacity host;
  host.processors = host_system->Processors();
  host.memory = host_system->Memory();
  return host;
}

HostCapacity ReadHostCapacity() {
  HostCapacity host = ReadHostProcessorsAndMemory();
  host.pool = lxc->PhysicalDiskspace();
  return host;
}

}  // namespace vo
