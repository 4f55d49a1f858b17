// The RADIUS server list: tables `radius_servers` (id = the server's position
// in the saved list) and `radius_vsas` (attributes by server id), and the
// cache `DB::radius_servers` in id order. The list changes only by replacement.
// Shared secrets are bound masked and never written to a log.
//
// Thread-safe: yes (through the store lock).
#pragma once

#include <string>
#include <vector>

#include "store/db.h"
#include "store/records.h"

namespace vo {

// A copy of the cached list (records and attribute maps copied).
std::vector<RadiusServer> RadiusServers();

// Checks a list in order and raises the first failure: a server with an empty
// name is skipped; then "Server name must be unique", "Server address is
// required", "Shared secret is required" (empty after trimming blanks),
// "Invalid authentication method" (not "", "plain" or "chap"), "Vendor-specific
// attribute formatted incorrectly" (a non-empty key that is not decimal numbers
// joined by single hyphens).
void validate_radius_servers(const std::vector<RadiusServer>& servers);

// Replaces the list: a blank secret of a server named like a current one takes
// that server's secret (the current list is read in an operation of its own);
// the list is validated outside any operation (nothing changes on a failure);
// then one operation rewrites both tables, storing the servers with a
// non-empty name under their list positions and their attributes with a
// non-empty key, and reloads the cache.
void SetRadiusServers(std::vector<RadiusServer> servers);

}  // namespace vo
