#include "console/tenant_request.h"

#include "auth/decode.h"
#include "server/sessions.h"

namespace vo {
namespace {

[[noreturn]] void wrong_type(const nlohmann::json& value, const char* name, const char* wanted) {
  throw NewError("json: cannot unmarshal %s into member \"%s\" of type %s", value.type_name(), name, wanted);
}

// The elements of a list member's element that must be objects.
void require_object(const nlohmann::json& element, const char* list) {
  if (!element.is_object() && !element.is_null()) wrong_type(element, list, "object");
}

}  // namespace

double member_number(const nlohmann::json& j, const char* name) {
  if (!j.is_object()) return 0;
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return 0;
  if (!it->is_number()) wrong_type(*it, name, "float64");
  return it->get<double>();
}

std::vector<RequestedService> DecodeRequestedServices(const nlohmann::json& services) {
  std::vector<RequestedService> list;
  for (const nlohmann::json& s : services) {
    require_object(s, "services");
    list.push_back({TrimSpace(member_text(s, "name")), member_integer(s, "internal_port")});
  }
  return list;
}

std::vector<RequestedWhitelistEntry> DecodeRequestedWhitelist(const nlohmann::json& whitelist,
                                                              const nlohmann::json& services) {
  std::vector<std::string> names;  // as sent, by position
  for (const nlohmann::json& s : services) {
    require_object(s, "services");
    names.push_back(member_text(s, "name"));
  }
  std::vector<RequestedWhitelistEntry> list;
  for (const nlohmann::json& w : whitelist) {
    require_object(w, "whitelist");
    RequestedWhitelistEntry entry{member_text(w, "address"), member_text(w, "description"), {}};
    nlohmann::json enabled = member_array(w, "enabled");
    if (enabled.size() > names.size())
      throw NewError("Whitelist entry %s enables more services than there are", entry.Address);
    for (size_t i = 0; i < enabled.size(); ++i) {
      if (!enabled[i].is_boolean() && !enabled[i].is_null()) wrong_type(enabled[i], "enabled", "bool");
      if (enabled[i].is_boolean() && enabled[i].get<bool>() && !names[i].empty()) entry.Services.push_back(names[i]);
    }
    list.push_back(std::move(entry));
  }
  return list;
}

std::vector<std::string> DecodeRequestedDIDRoutes(const nlohmann::json& routes) {
  std::vector<std::string> patterns;
  for (const nlohmann::json& r : routes) {
    require_object(r, "did_routes");
    patterns.push_back(TrimSpace(member_text(r, "pattern")));
  }
  return patterns;
}

std::map<std::string, int64_t> DecodeRequestedApps(const nlohmann::json& apps) {
  std::map<std::string, int64_t> wanted;
  for (const auto& [key, value] : apps.items()) wanted[key] = member_integer(apps, key.c_str());
  return wanted;
}

std::pair<User, bool> ConsoleUserMay(const Request& request, Permission own, Permission any) {
  User user = ConnectionUser(*request.client());
  return {user, HasPermission(user.role, own) || HasPermission(user.role, any)};
}

}  // namespace vo
