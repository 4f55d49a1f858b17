// Reading the tenant members of a console request ("create-container",
// "update-container"): the requested services, the whitelist with its
// enabled flags by position, and the add-ons.
//
// A member that is absent or null reads as its empty value; one of another
// JSON type raises "json: cannot unmarshal ..." (the action's error reply).
//
// Thread-safe: pure functions over the request.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/permissions.h"
#include "server/request.h"
#include "store/records.h"
#include "tenants/request_decode.h"
#include "tenants/tenant_operations.h"

namespace vo {

// One element per element of "whitelist", in order: "address" and
// "description" as sent, and the names (as sent) of the services whose flag
// of "enabled" is true, by position in "services", skipping services without
// a name. Raises "Whitelist entry %s enables more services than there are"
// for an entry with more flags than "services" has elements.
std::vector<RequestedWhitelistEntry> DecodeRequestedWhitelist(const nlohmann::json& whitelist,
                                                              const nlohmann::json& services);
// "did_routes": the trimmed "pattern" of each element, in order.
std::vector<std::string> DecodeRequestedDIDRoutes(const nlohmann::json& routes);
// "apps": add-on key -> requested maximum.
std::map<std::string, int64_t> DecodeRequestedApps(const nlohmann::json& apps);

}  // namespace vo
