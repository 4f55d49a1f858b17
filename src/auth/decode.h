// Reading the members of a console request: texts trimmed the way the login
// and settings actions trim them, and the RADIUS server list of a request.
//
// A member that is absent or null reads as its empty value; one of another
// JSON type raises "json: cannot unmarshal <type> into member \"<name>\" of
// type <wanted>", which the action's error reply carries.
//
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/records.h"

namespace vo {

// Without leading and trailing blanks (space, tab, newline, vertical tab,
// form feed, carriage return).
std::string TrimSpace(std::string_view text);
// The text with the ASCII letters A-Z in lower case.
std::string LowerAscii(std::string_view text);

// Member `name` of the object `j` as text / integer / boolean / object / array.
std::string member_text(const nlohmann::json& j, const char* name);
int64_t member_integer(const nlohmann::json& j, const char* name);
bool member_bool(const nlohmann::json& j, const char* name);
nlohmann::json member_object(const nlohmann::json& j, const char* name);
nlohmann::json member_array(const nlohmann::json& j, const char* name);

// The request's RADIUS servers in list order: "name", "address" and
// "authentication" trimmed, "shared_secret" as received, each "vsas" key and
// value trimmed (keys equal after trimming leave one entry). Raises the
// decoder's message.
std::vector<RadiusServer> DecodeRadiusServers(const nlohmann::json& servers);

}  // namespace vo
