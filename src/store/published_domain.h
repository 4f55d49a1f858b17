// The domain under which tenants are published, for their first
// configuration, their renames and the container adapter's provisioning host.
//
// Thread-safe: reads the second host domain as loaded at start (no lock).
#pragma once

#include <string>

namespace vo {

// The store's second host domain ("fqdn2", `Fqdn2()`) when set, else the
// host's fully qualified name (`vo::host_system`; raises "no host system
// adapter" without one).
std::string PublishedDomain();

}  // namespace vo
