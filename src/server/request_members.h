// Reading the members of a request (console frames and integration API
// bodies).
//
// A member that is absent or null reads as its empty value; one of another
// JSON type raises "json: cannot unmarshal <type> into member \"<name>\" of
// type <wanted>", which the action's error reply carries.
//
// The two front ends read names and integers differently (`Dialect`): the
// console matches names exactly and takes an integer written as a number
// without fraction (5.0); the integration API matches a name exactly or,
// when the object has no member of exactly that name, without regard to ASCII
// letter case (the first such member), and takes only an integer written as
// one that fits 64 bits.
//
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vo {

enum class Dialect { Console, Api };

// Member `name` of the object `j` as it is, without a copy; a null value when
// `j` is not an object or has no such member. The reference lives as long as `j`.
const nlohmann::json& member_value(const nlohmann::json& j, const char* name, Dialect dialect = Dialect::Console);

// Member `name` of the object `j` as text / integer / number / boolean /
// object / array.
std::string member_text(const nlohmann::json& j, const char* name, Dialect dialect = Dialect::Console);
int64_t member_integer(const nlohmann::json& j, const char* name, Dialect dialect = Dialect::Console);
double member_number(const nlohmann::json& j, const char* name, Dialect dialect = Dialect::Console);
bool member_bool(const nlohmann::json& j, const char* name, Dialect dialect = Dialect::Console);
nlohmann::json member_object(const nlohmann::json& j, const char* name, Dialect dialect = Dialect::Console);
nlohmann::json member_array(const nlohmann::json& j, const char* name, Dialect dialect = Dialect::Console);

// The value itself as an integer of the dialect (an element of a list, a value
// of a map); `name` names it in the error. Null reads as 0.
int64_t integer_value(const nlohmann::json& v, const char* name, Dialect dialect = Dialect::Console);
// The elements of the list as texts (null elements as ""); an element of
// another type raises the type error naming `name`.
std::vector<std::string> text_elements(const nlohmann::json& list, const char* name);
// Raises the decoder's type error for the value.
[[noreturn]] void wrong_member_type(const nlohmann::json& value, const char* name, const char* wanted);
// Raises the type error for an element of the list `list` that is neither an
// object nor null.
void require_object_element(const nlohmann::json& element, const char* list);

}  // namespace vo
