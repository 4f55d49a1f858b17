/*
 * Turns a request's JSON list of RADIUS servers into records. It checks the type of each element
 * and each vsas value, and trims the text fields except the shared secret.
 */
#include "auth/decode.h"

#include "core/text.h"
#include "server/request_members.h"

namespace vo {

std::vector<RadiusServer> DecodeRadiusServers(const nlohmann::json& servers) {
  // A JSON null list is an empty list, not an error.
  if (servers.is_null()) return {};
  if (!servers.is_array()) wrong_member_type(servers, "servers", "array");
  std::vector<RadiusServer> list;
  for (const nlohmann::json& s : servers) {
    if (!s.is_object() && !s.is_null()) wrong_member_type(s, "servers", "object");
    RadiusServer server;
    server.name = TrimSpace(member_text(s, "name"));
    server.address = TrimSpace(member_text(s, "address"));
    server.shared_secret = member_text(s, "shared_secret");
    server.authentication = TrimSpace(member_text(s, "authentication"));
    const nlohmann::json vsas = member_object(s, "vsas");
    for (const auto& [key, value] : vsas.items()) {
      if (!value.is_string() && !value.is_null()) wrong_member_type(value, "vsas", "string");
      // A null value is stored as an empty string. When two keys trim to the same text, the one
      // met later in iteration replaces the earlier one.
      server.vsas[TrimSpace(key)] = TrimSpace(value.is_string() ? value.get<std::string>() : "");
    }
    list.push_back(std::move(server));
  }
  return list;
}

}  // namespace vo
