// The RADIUS server list of a request, read with the request member readers
// (server/request_members.h) and trimmed the way the settings actions trim.
//
// Thread-safe: pure functions.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "store/records.h"

namespace vo {

// The request's RADIUS servers in list order: "name", "address" and
// "authentication" trimmed, "shared_secret" as received, each "vsas" key and
// value trimmed (keys equal after trimming leave one entry). Raises the
// decoder's message.
std::vector<RadiusServer> DecodeRadiusServers(const nlohmann::json& servers);

}  // namespace vo
