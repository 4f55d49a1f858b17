/*
 * Turns OpenID Connect claims, held as nlohmann JSON, into a login identity and role. OidcIdentity
 * fills each optional value from the first source that supplies it: ReadToken for each token, then
 * ReadUserInfo, which also sets defaults for the three texts. A role comes from the "groups"
 * claim: each text goes through ProcessGroupString and is looked up in role_names. Texts shaped
 * like distinguished names are parsed by libldap in ParseDN and unescaped. AuthorizeAccessToken
 * tests the realm and client roles.
 */
#include "auth/oidc_claims.h"

#include <ldap.h>
#include <re2/re2.h>

#include "auth/permissions.h"
#include "core/log.h"
#include "core/text.h"
#include "server/request_members.h"

namespace vo {

using json = nlohmann::json;

namespace {

// The claim when it is a string.
const std::string* string_claim(const Claims& claims, const char* name) {
  if (!claims.is_object()) return nullptr;
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_string()) return nullptr;
  // Points into `claims`, so it is valid only while the claims live.
  return it->get_ptr<const std::string*>();
}

// Sets `slot` from `value` when it is still empty and the value is not.
void find(std::optional<std::string>& slot, const std::string* value) {
  // The first non-empty value wins, and later sources never replace it.
  if (!slot && value && !value->empty()) slot = *value;
}

bool holds_text(const json& object, const char* member, const std::string& text) {
  if (!object.is_object()) return false;
  auto roles = object.find(member);
  if (roles == object.end() || !roles->is_array()) return false;
  for (const json& r : *roles) {
    if (r.is_string() && r.get_ref<const std::string&>() == text) return true;
  }
  return false;
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

std::string berval_text(const berval& b) { return b.bv_len ? std::string(b.bv_val, b.bv_len) : std::string(); }

}  // namespace

void OidcIdentity::ReadToken(const Claims& claims) {
  if (!username_) {
    const std::string* preferred = string_claim(claims, "preferred_username");
    const std::string* name = string_claim(claims, "name");
    if (preferred) {
      find(username_, preferred);
    } else if (name) {
      find(username_, name);
    } else if (const std::string* sub = string_claim(claims, "sub")) {
      sub_ = *sub;
    }
  }
  // Taken from "name" whichever claim gave the user name.
  find(displayname_, string_claim(claims, "name"));
  find(email_, string_claim(claims, "email"));
  if (!role_) {
    auto [role, found] = FindRoleInDecodedToken(claims);
    if (found) role_ = role;
  }
}

bool OidcIdentity::Complete() const { return username_ && displayname_ && email_ && role_; }

void OidcIdentity::ReadUserInfo(const Claims& claims) {
  if (!username_) {
    if (const std::string* preferred = string_claim(claims, "preferred_username"))
      username_ = *preferred;
    else if (const std::string* name = string_claim(claims, "name"))
      username_ = *name;
    else
      username_ = "sub_" + sub_;
  }
  if (!displayname_) {
    const std::string* name = string_claim(claims, "name");
    // The block above has always set username_ by now, so dereferencing it is sound.
    displayname_ = name ? *name : *username_;
  }
  if (!email_) {
    const std::string* email = string_claim(claims, "email");
    email_ = email ? *email : "N/A";
  }
  if (!role_) {
    auto [role, found] = FindRoleInDecodedToken(claims);
    if (found) role_ = role;
  }
}

OidcUserInfo OidcIdentity::info() const {
  return OidcUserInfo{username_.value_or(""), displayname_.value_or(""), email_.value_or("")};
}

std::pair<Role, bool> FindRoleInDecodedToken(const Claims& claims) {
  if (!claims.is_object()) return {0, false};
  auto groups = claims.find("groups");
  if (groups == claims.end()) return {0, false};
  // A single group text is treated as a one-element list.
  if (groups->is_string()) return FindRoleInGroups(json::array({*groups}));
  if (groups->is_array()) return FindRoleInGroups(*groups);
  return {0, false};
}

std::pair<Role, bool> FindRoleInGroups(const json& groups) {
  if (!groups.is_array()) return {0, false};
  for (const json& entry : groups) {
    if (!entry.is_string()) continue;
    // The order of "groups" decides: the first entry that maps to a role wins.
    auto it = role_names.find(ProcessGroupString(entry.get<std::string>()));
    if (it != role_names.end()) return {it->second, true};
  }
  return {0, false};
}

std::string ProcessGroupString(const std::string& group) {
  // Matches one or more type=value pairs separated by ";" or ",", each type starting with a letter
  // and no value holding "=". For example, "cn=System Owner,ou=groups" gives "System Owner", and
  // "/Reseller" gives "Reseller".
  static const RE2 pairs(R"(^([a-zA-Z][a-zA-Z0-9]*\s*=\s*[^=]+)(\s*[;,]\s*[a-zA-Z][a-zA-Z0-9]*\s*=\s*[^=]+)*$)");
  std::string name = TrimSpace(group);
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  if (RE2::FullMatch(name, pairs)) {
    std::vector<std::string> cn = GetValueFromDN(name, "cn");
    // A distinguished name without a "cn" falls through to the trimmed text itself.
    if (!cn.empty()) return cn.front();
  }
  return name;
}

std::vector<std::string> GetValueFromDN(const std::string& dn, const std::string& type) {
  std::string wanted = LowerAscii(type);
  // Types are needed to pick out the wanted attribute.
  auto [pairs, error] = ParseDN(dn, true);
  if (error) {
    log::Error(
        ordered_json{{"category", "SECURITY"}, {"event", "login"}, {"method", "oidc"}, {"error", error->message()}},
        "Error parsing DN");
    return {};
  }
  std::vector<std::string> values;
  for (const std::string& pair : pairs) {
    size_t eq = pair.find('=');
    if (eq == std::string::npos) continue;
    // Types are matched trimmed and lowercased, so "CN = x" counts as "cn".
    if (LowerAscii(TrimSpace(pair.substr(0, eq))) == wanted)
      values.push_back(UnescapeDNValue(TrimSpace(pair.substr(eq + 1))));
  }
  return values;
}

std::pair<std::vector<std::string>, Error> ParseDN(const std::string& dn, bool with_types) {
  // ldap_str2dn reads a C string: a NUL inside would silently cut the name.
  if (dn.find('\0') != std::string::npos) return {{}, NewError("DN holds a NUL byte")};
  LDAPDN parsed = nullptr;
  int rc = ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAP);
  if (rc != LDAP_SUCCESS) {
    if (parsed) ldap_dnfree(parsed);
    return {{}, NewError("invalid DN \"%s\": %s", dn, ldap_err2string(rc))};
  }
  std::vector<std::string> out;
  // Both loops stop at null pointers, and the outer loop also accepts a null result.
  for (int i = 0; parsed && parsed[i]; ++i) {
    for (int j = 0; parsed[i][j]; ++j) {
      const LDAPAVA* ava = parsed[i][j];
      // A zero-length berval gives an empty string without reading bv_val.
      std::string value = berval_text(ava->la_value);
      out.push_back(with_types ? berval_text(ava->la_attr) + "=" + value : value);
    }
  }
  if (parsed) ldap_dnfree(parsed);
  return {out, std::nullopt};
}

std::string UnescapeDNValue(const std::string& text) {
  // Two passes, as the patterns "\\([0-9A-Fa-f]{2})" and then "\\(.)" replace
  // from left to right; "." takes any character but a newline.
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash needs two following hex digits, so "\41" becomes "A" and "\4" stays as written.
    if (text[i] == '\\' && i + 2 < text.size() && hex_digit(text[i + 1]) && hex_digit(text[i + 2])) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
      continue;
    }
    bytes.push_back(text[i]);
  }
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // "\," becomes ",". A backslash before a newline, or at the end, is kept.
    if (bytes[i] == '\\' && i + 1 < bytes.size() && bytes[i + 1] != '\n') {
      out.push_back(bytes[++i]);
      continue;
    }
    out.push_back(bytes[i]);
  }
  return out;
}

bool AuthorizeAccessToken(const Claims& claims, const std::string& client_id) {
  if (!claims.is_object()) return false;
  auto realm = claims.find("realm_access");
  // The realm role "super-admin" authorizes for every client id.
  if (realm != claims.end() && holds_text(*realm, "roles", "super-admin")) return true;
  auto resources = claims.find("resource_access");
  if (resources == claims.end() || !resources->is_object()) return false;
  auto client = resources->find(client_id);
  // The client's own role list must hold a role spelled exactly like the client id.
  return client != resources->end() && holds_text(*client, "roles", client_id);
}

}  // namespace vo
