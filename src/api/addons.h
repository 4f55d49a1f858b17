// The add-on list of "create-tenant" and "update-tenant", built from the
// request's raw "apps" member.
//
// Thread-safe: yes (one settings read).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace vo {

// A list of texts gives each key the maximum -1 (a repeated key counts once;
// null reads as an empty list); an object whose values are all integers gives
// each key its number, "zrq-basic" and "zrq-advanced" with 0 getting -1; any
// other value gives nothing. Then the edition's defaults, each only when
// missing: "zrq-basic" and "zrq-advanced" with 0 when the setting "norvane" is
// exactly "yes", otherwise "extensions" with `extensions` (-1 on creation, the
// tenant's current maximum on update). Keys are not checked here: the tenant
// operations decide what an unknown key does. The keys the defaults added go
// into `defaulted` when given.
std::map<std::string, int64_t> ApiAddonList(const nlohmann::json& apps, int64_t extensions,
                                            std::set<std::string>* defaulted = nullptr);

}  // namespace vo
