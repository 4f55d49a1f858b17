/*
 * Picks the published domain: the stored second host domain, else the host's own name.
 */
#include "store/published_domain.h"

#include "core/error.h"
#include "host/system.h"
#include "store/init.h"

namespace vo {

std::string PublishedDomain() {
  if (!Fqdn2().empty()) return Fqdn2();
  if (!host_system) throw NewError("no host system adapter");
  return host_system->FQDN();
}

}  // namespace vo
