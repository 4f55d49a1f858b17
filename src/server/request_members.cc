/*
 * Decodes typed members from a parsed request for both front ends. Each member_* reader first
 * finds the value through member_value, reads absent or null as the type's empty value, and passes
 * any other mismatch to wrong_member_type, which throws the decoder-style error. integer_value
 * holds the integer rules of each dialect and serves both member_integer and callers that read
 * list elements or map values directly.
 */
#include "server/request_members.h"

#include <limits>

#include "core/error.h"
#include "core/text.h"

namespace vo {

void wrong_member_type(const nlohmann::json& value, const char* name, const char* wanted) {
  // Example: member "limit" sent as "abc" and wanted as int64 raises: json: cannot unmarshal
  // string into member "limit" of type int64.
  throw NewError("json: cannot unmarshal %s into member \"%s\" of type %s", value.type_name(), name, wanted);
}

std::vector<std::string> text_elements(const nlohmann::json& list, const char* name) {
  std::vector<std::string> texts;
  for (const nlohmann::json& t : list) {
    if (!t.is_null() && !t.is_string()) wrong_member_type(t, name, "string");
    // A null element becomes "" rather than being skipped, so the result keeps one entry per
    // element of the list.
    texts.push_back(t.is_string() ? t.get<std::string>() : "");
  }
  return texts;
}

void require_object_element(const nlohmann::json& element, const char* list) {
  if (!element.is_object() && !element.is_null()) wrong_member_type(element, list, "object");
}

const nlohmann::json& member_value(const nlohmann::json& j, const char* name, Dialect dialect) {
  // A static null lets the miss case return a reference like the hit case, and that reference
  // stays valid for the whole program.
  static const nlohmann::json null_value;
  if (!j.is_object()) return null_value;
  if (auto it = j.find(name); it != j.end()) return *it;
  if (dialect == Dialect::Api) {
    // Reached only when the exact lookup failed. nlohmann::json objects iterate in byte order of
    // key, so for "id" with both "ID" and "Id" present, "ID" is found first.
    for (auto it = j.begin(); it != j.end(); ++it)
      if (EqualIgnoringAsciiCase(it.key(), name)) return *it;
  }
  return null_value;
}

int64_t integer_value(const nlohmann::json& v, const char* name, Dialect dialect) {
  if (v.is_null()) return 0;
  if (v.is_number_unsigned()) {
    // Values above INT64_MAX, such as 2^63, arrive as unsigned and are refused instead of wrapping
    // to a negative number.
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      wrong_member_type(v, name, "int64");
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float() && dialect == Dialect::Console) {
    double d = v.get<double>();
    // The ±9.2e18 range keeps the cast to int64 in range, since INT64_MAX is about 9.22e18. Then
    // 5.0 gives 5, while 5.5 fails the round-trip test and NaN fails every comparison, so both
    // raise. Under Dialect::Api a float always raises.
    if (d >= -9.2e18 && d <= 9.2e18 && d == static_cast<double>(static_cast<int64_t>(d)))
      return static_cast<int64_t>(d);
  }
  // Reached for text, booleans, objects, arrays and refused numbers.
  wrong_member_type(v, name, "int64");
}

std::string member_text(const nlohmann::json& j, const char* name, Dialect dialect) {
  const nlohmann::json& v = member_value(j, name, dialect);
  if (v.is_null()) return "";
  if (!v.is_string()) wrong_member_type(v, name, "string");
  return v.get<std::string>();
}

int64_t member_integer(const nlohmann::json& j, const char* name, Dialect dialect) {
  return integer_value(member_value(j, name, dialect), name, dialect);
}

double member_number(const nlohmann::json& j, const char* name, Dialect dialect) {
  const nlohmann::json& v = member_value(j, name, dialect);
  if (v.is_null()) return 0;
  if (!v.is_number()) wrong_member_type(v, name, "float64");
  return v.get<double>();
}

bool member_bool(const nlohmann::json& j, const char* name, Dialect dialect) {
  const nlohmann::json& v = member_value(j, name, dialect);
  if (v.is_null()) return false;
  if (!v.is_boolean()) wrong_member_type(v, name, "bool");
  return v.get<bool>();
}

nlohmann::json member_object(const nlohmann::json& j, const char* name, Dialect dialect) {
  const nlohmann::json& v = member_value(j, name, dialect);
  if (v.is_null()) return nlohmann::json::object();
  if (!v.is_object()) wrong_member_type(v, name, "object");
  return v;
}

nlohmann::json member_array(const nlohmann::json& j, const char* name, Dialect dialect) {
  const nlohmann::json& v = member_value(j, name, dialect);
  if (v.is_null()) return nlohmann::json::array();
  if (!v.is_array()) wrong_member_type(v, name, "array");
  return v;
}

}  // namespace vo
