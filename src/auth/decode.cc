#include "auth/decode.h"

#include "core/error.h"

namespace vo {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

[[noreturn]] void wrong_type(const nlohmann::json& value, const char* name, const char* wanted) {
  throw NewError("json: cannot unmarshal %s into member \"%s\" of type %s", value.type_name(), name, wanted);
}

// The member, or null when the value is not an object or lacks it.
const nlohmann::json& member(const nlohmann::json& j, const char* name) {
  static const nlohmann::json null_value;
  if (!j.is_object()) return null_value;
  auto it = j.find(name);
  return it == j.end() ? null_value : *it;
}

}  // namespace

std::string TrimSpace(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_blank(text[begin])) ++begin;
  while (end > begin && is_blank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string member_text(const nlohmann::json& j, const char* name) {
  const nlohmann::json& v = member(j, name);
  if (v.is_null()) return "";
  if (!v.is_string()) wrong_type(v, name, "string");
  return v.get<std::string>();
}

int64_t member_integer(const nlohmann::json& j, const char* name) {
  const nlohmann::json& v = member(j, name);
  if (v.is_null()) return 0;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  wrong_type(v, name, "int64");
}

bool member_bool(const nlohmann::json& j, const char* name) {
  const nlohmann::json& v = member(j, name);
  if (v.is_null()) return false;
  if (!v.is_boolean()) wrong_type(v, name, "bool");
  return v.get<bool>();
}

nlohmann::json member_object(const nlohmann::json& j, const char* name) {
  const nlohmann::json& v = member(j, name);
  if (v.is_null()) return nlohmann::json::object();
  if (!v.is_object()) wrong_type(v, name, "object");
  return v;
}

nlohmann::json member_array(const nlohmann::json& j, const char* name) {
  const nlohmann::json& v = member(j, name);
  if (v.is_null()) return nlohmann::json::array();
  if (!v.is_array()) wrong_type(v, name, "array");
  return v;
}

std::vector<RadiusServer> DecodeRadiusServers(const nlohmann::json& servers) {
  if (servers.is_null()) return {};
  if (!servers.is_array()) wrong_type(servers, "servers", "array");
  std::vector<RadiusServer> list;
  for (const nlohmann::json& s : servers) {
    if (!s.is_object() && !s.is_null()) wrong_type(s, "servers", "object");
    RadiusServer server;
    server.name = TrimSpace(member_text(s, "name"));
    server.address = TrimSpace(member_text(s, "address"));
    server.shared_secret = member_text(s, "shared_secret");
    server.authentication = TrimSpace(member_text(s, "authentication"));
    const nlohmann::json vsas = member_object(s, "vsas");
    for (const auto& [key, value] : vsas.items()) {
      if (!value.is_string() && !value.is_null()) wrong_type(value, "vsas", "string");
      server.vsas[TrimSpace(key)] = TrimSpace(value.is_string() ? value.get<std::string>() : "");
    }
    list.push_back(std::move(server));
  }
  return list;
}

}  // namespace vo
