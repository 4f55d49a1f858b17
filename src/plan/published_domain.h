// The domain under which tenants are published, for their first
// configuration, their renames and the container's provisioning host.
//
// Thread-safe: a pure function of what it is handed.
#pragma once

#include <functional>
#include <string>

namespace vo {

// The second host domain ("fqdn2") when set, else the host's fully qualified
// name, which `host_fqdn` is asked for only then (it may start a program).
std::string PublishedDomain(const std::string& fqdn2, const std::function<std::string()>& host_fqdn);

}  // namespace vo
