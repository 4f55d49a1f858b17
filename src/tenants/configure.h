// A tenant's first configuration and the rename of its container, each with
// the SIP proxy's rows that go with it, and the web front's sites, for the
// tenant operations, start-up recovery and the settings. The web front (`vo::apache`) tells whether a tenant is
// configured, the container adapter (`vo::lxc`) does the container's part and the SIP proxy adapter (`vo::kamailio`)
// the rows, in this order.
//
// Thread-safe: as the adapters; no caller may hold the store lock.
#pragma once

#include <string>
#include <vector>

#include "tenants/tasks.h"

namespace vo {

// The domain tenants are published under (plan/published_domain.h): the
// store's second host domain when set, else the host's fully qualified name
// (`vo::host_system`; raises "no host system adapter" without one).
std::string PublishedDomain();

// The web front's writes (`vo::apache`) of what plan/site.h decides from the
// store's records (tenants, their web whitelists, the host whitelist, the
// second host domain) and the host's fully qualified name (`vo::host_system`).
// None reloads Apache; callers call Apache::Apply after their changes. Each
// raises the first failure; nothing already written is taken back. A record
// that would change the configuration's text raises before anything of its
// tenant is written, after the debug line "Error generating virtual host for
// %s: %v".
//
// Writes and enables the site of the tenant with that identifier (TenantSite
// with the host whitelist's web addresses); an unknown identifier does
// nothing; a tenant without an address has its site and link removed instead.
void GenerateVirtualHost(const std::string& id);
// GenerateVirtualHost for every stored tenant, whatever its status, with the
// host domain and the host whitelist's web addresses read once.
void GenerateVirtualHosts();
// Writes the host whitelist include from the host whitelist's web addresses,
// or removes it when there are none (HostWhitelistInclude).
void GenerateHostWhitelist();

// Nothing for a tenant whose site is enabled. Otherwise has the container
// adapter start the container, push its proxy file under PublishedDomain()
// and wait for its address (LXC::Configure), then
// makes the SIP rows route there: rows found under the name
// are kept when they route to the address (under whichever domain), and made
// again when they do not; rows made again for a stored tenant with DID routes
// rebuild the dial plan. Raises the first failure ("no SIP proxy adapter"
// without one).
void ConfigureTenant(const std::string& name);

// The SIP rows of a configured container: rows found under the name are kept
// when they route to ADDRESS (under whichever domain), and made again under
// DOMAIN when they do not or there are none (after RemoveStraySipRows);
// rows made again for a stored
// tenant with DID routes rebuild the dial plan. Harmless to repeat; raises.
void PointTenantSipRows(const std::string& name, const std::string& domain, const std::string& address);

// Removes the SIP rows on ADDRESS of every other name that no stored tenant
// and no task journal row holds: those of a tenant removed while the SIP
// proxy's database could not be reached, whose address row would refuse the
// rows of the tenant that has the address now. Rows of a name that is still
// stored or journaled are left to their tenant or its settlement. Raises the
// first failure to read or remove ("not configured" is no failure).
void RemoveStraySipRows(const std::string& name, const std::string& address);

// The names whose rows hold ADDRESS (Kamailio::NamesOnAddress) other than
// NAME itself, less those UnheldSipNames keeps out: the rows RemoveStraySipRows
// removes, as the scan does before it points a tenant's rows at ADDRESS.
// Reads; raises.
std::vector<std::string> StraySipNames(const std::string& name, const std::string& address);

// Those of NAMES that no stored tenant and no task journal row holds, in
// their order, comparing without regard to ASCII case as the SIP database
// does. None without a store (a test driver of the adapters). Raises when
// the store cannot be read.
std::vector<std::string> UnheldSipNames(const std::vector<std::string>& names);

// Whether LXD lists a container of that name; raises when LXD cannot be read.
bool ContainerListed(const std::string& name);

// The domain the tenant's SIP rows were made under (their absence raises
// "'OLD' is not configured in Kamailio database" before anything changes),
// the container's rename (LXC::Rename with that domain), and then the rows
// renamed: a rename that fails half way leaves the rows under the old name.
// Raises the first failure.
void RenameTenantContainer(const std::string& old_name, const std::string& new_name);

// The same rename as a step of `task`, which it first gives the rename's
// undo: that takes back whatever part of the rename was done, from where it
// stopped. A container LXD still has under the old name was not renamed
// (another container may hold the new name) and is started again when the
// rename stopped it; one under the new name is renamed back (its SIP rows
// brought under the new name first when the rename stopped before them,
// because the rename back starts from them); one under neither name is left
// alone. A SIP proxy database that cannot be read fails the undo (it says
// nothing of where the rows are). Once LXD carries the container under its
// old name again, running, the undo calls `taken_back`, the caller's part
// (in the same undo action, so that it never runs after a failed rename back).
void RenameTenantContainer(Task& task, const std::string& old_name, const std::string& new_name, UndoAction taken_back);

}  // namespace vo
