/*
 * Returns fqdn2 when non-empty, otherwise calls host_fqdn for the name.
 */
#include "plan/published_domain.h"

namespace vo {

std::string PublishedDomain(const std::string& fqdn2, const std::function<std::string()>& host_fqdn) {
  return fqdn2.empty() ? host_fqdn() : fqdn2;
}

}  // namespace vo
