// The new own API key of each tenant stored before keys were paired with their
// tenants (store/api_keys.h). The keys such a tenant held were named after
// serials it could rewrite, so none of them is taken for its own: the upgrade
// marks the tenant as due a key, and it gets a new random key of role 1 that
// the store pairs with the tenant, in place of any paired with it before,
// under the name "tenant-" followed by the tenant's identifier (nothing the
// container can choose; a creation names its key after the serial instead),
// then written into the container. The key file is encrypted under
// the serial the container reports at that moment, since that is what the
// tenant's PBX decrypts it with; the serial names and binds nothing.
//
// A push that fails deletes the key again and leaves the tenant due, for the
// next scan or its next start; a process ended between the store and the
// push leaves it due too, and the next key replaces the one stored. Each
// handed-out key writes the INFO record "tenant-api-key-given", each failure
// the WARN record "tenant-api-key-failed" with the error.
//
// Thread-safe: runs inside a tenant task or the scan's task (the task queue
// keeps other tenant operations away); no lock may be held.
#pragma once

#include <string>

namespace vo {

// Every running tenant due a key whose interrupted task is not waiting to be
// settled gets one. Never raises.
void GiveDueTenantApiKeys() noexcept;

// The tenant `id` gets its key if it is due one and runs. Never raises.
void GiveTenantApiKeyIfDue(const std::string& id) noexcept;

}  // namespace vo
