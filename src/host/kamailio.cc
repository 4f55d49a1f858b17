/*
 * Implements the "not configured" error and its test, and the repair of a tenant's proxy rows.
 * PointKamailioDomain asks KamailioRowsPointAt whether the rows already match. If they do not, it
 * removes the rows and recreates them through the adapter.
 */
#include "host/kamailio.h"

#include <algorithm>

namespace vo {
Kamailio* kamailio = nullptr;

WrappedError KamailioNotConfiguredError(const std::string& name) {
  return WrappedError(Format("'%s' is not configured in Kamailio database", name), "kamailio.cc", __LINE__, 0,
                      ErrorKind::kNotFound);
}

bool KamailioNotConfigured(const Error& error) { return error && error->kind() == ErrorKind::kNotFound; }

bool KamailioRowsPointAt(const KamailioRows& rows, const std::string& name, const std::string& domain,
                         const std::string& address) {
  if (rows.domain != domain || address.empty()) return false;
  std::vector<std::string> domains = rows.domains;
  std::vector<std::string> wanted = {name, name + "." + domain, address};
  std::sort(domains.begin(), domains.end());
  std::sort(wanted.begin(), wanted.end());
  return domains == wanted && rows.destinations == std::vector<std::string>{"sip:" + address + ":5060"};
}

bool PointKamailioDomain(Kamailio& proxy, const KamailioRows* rows, const std::string& name, const std::string& domain,
                         const std::string& address) {
  if (rows && KamailioRowsPointAt(*rows, name, domain, address)) return false;
  if (rows) {
    // A name left without rows is expected here; any other failure is raised before anything is
    // created.
    if (Error e = proxy.RemoveDomain(name); e && !KamailioNotConfigured(e)) throw *e;
  }
  proxy.CreateDomain(name, domain, address);
  return true;
}
}  // namespace vo
