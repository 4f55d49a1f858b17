/*
 * Turns the tenant lists of a console request into the forms the tenant operations take. The
 * whitelist decoding first reads the service names, then maps each entry's enabled flags onto them
 * by position. Every element is checked to be an object before its members are read.
 */
#include "console/tenant_request.h"

#include "core/text.h"
#include "server/request_members.h"
#include "server/sessions.h"

namespace vo {

std::vector<RequestedWhitelistEntry> DecodeRequestedWhitelist(const nlohmann::json& whitelist,
                                                              const nlohmann::json& services) {
  std::vector<std::string> names;  // as sent, by position
  for (const nlohmann::json& s : services) {
    require_object_element(s, "services");
    // Names are kept untrimmed, and one is pushed for every element so positions stay aligned with
    // the flags.
    names.push_back(member_text(s, "name"));
  }
  std::vector<RequestedWhitelistEntry> list;
  for (const nlohmann::json& w : whitelist) {
    require_object_element(w, "whitelist");
    RequestedWhitelistEntry entry{member_text(w, "address"), member_text(w, "description"), {}};
    nlohmann::json enabled = member_array(w, "enabled");
    // Fewer flags than services is allowed, and the missing ones count as off; more flags are
    // refused.
    if (enabled.size() > names.size())
      throw NewError("Whitelist entry %s enables more services than there are", entry.address);
    for (size_t i = 0; i < enabled.size(); ++i) {
      if (!enabled[i].is_boolean() && !enabled[i].is_null()) wrong_member_type(enabled[i], "enabled", "bool");
      // A null flag reads as off. E.g. services [a, b, c] with enabled [true, null, true] enable a
      // and c.
      if (enabled[i].is_boolean() && enabled[i].get<bool>() && !names[i].empty()) entry.services.push_back(names[i]);
    }
    list.push_back(std::move(entry));
  }
  return list;
}

std::vector<std::string> DecodeRequestedDIDRoutes(const nlohmann::json& routes) {
  std::vector<std::string> patterns;
  for (const nlohmann::json& r : routes) {
    require_object_element(r, "did_routes");
    patterns.push_back(TrimSpace(member_text(r, "pattern")));
  }
  return patterns;
}

std::map<std::string, int64_t> DecodeRequestedApps(const nlohmann::json& apps) {
  std::map<std::string, int64_t> wanted;
  // Each value is read through member_integer, so one non-integer value fails the whole request.
  for (const auto& [key, value] : apps.items()) wanted[key] = member_integer(apps, key.c_str());
  return wanted;
}

}  // namespace vo
