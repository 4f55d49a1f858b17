// What the OpenID Connect provider says about a user, turned into the login's
// identity: the claim rules that pick the user name, display name, e-mail and
// role from the ID token, the access token and the userinfo reply; the rule
// that maps the provider's groups to a role (group names may be LDAP
// distinguished names, whose "cn" is taken); and the access-token test that
// the setting "kcloak_authz" switches on.
//
// Thread-safe: pure functions and plain values. Only `GetValueFromDN` logs
// (the ERROR record of a distinguished name that cannot be parsed).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/jwt.h"
#include "core/error.h"
#include "store/records.h"

namespace vo {

// The identity a login hands to session creation.
struct OidcUserInfo {
  std::string username;
  std::string display_name;
  std::string email;
};

// The identity being gathered from the login's sources, in order.
class OidcIdentity {
 public:
  // One token's claims, for the values not found yet: the user name from
  // "preferred_username", else "name" (a string "sub" is remembered when
  // neither is a string), the display name from "name", the e-mail from
  // "email", the role from the groups. An empty string is not a find.
  void ReadToken(const Claims& claims);
  // Whether all four are found (no further source is needed).
  bool Complete() const;
  // The userinfo reply, for the values still missing: as a token, except that
  // the user name falls back to "sub_" and the remembered "sub", the display
  // name to the user name, the e-mail to "N/A". Afterwards the three texts
  // hold a value; the role may still be missing.
  void ReadUserInfo(const Claims& claims);

  OidcUserInfo info() const;
  std::optional<Role> role() const { return role_; }

 private:
  std::optional<std::string> username_, displayname_, email_;
  std::optional<Role> role_;
  std::string sub_;
};

// The role named by the claim "groups" (a text or a list of texts).
std::pair<Role, bool> FindRoleInDecodedToken(const Claims& claims);
// The first entry that is a text naming a role (`ProcessGroupString`, then
// `role_names`); other entries are skipped.
std::pair<Role, bool> FindRoleInGroups(const nlohmann::json& groups);
// The name a group text stands for: blanks trimmed, one leading "/" removed,
// and for a text of attribute=value pairs its first "cn" value.
std::string ProcessGroupString(const std::string& group);
// The values of attribute `type` (compared without case) in the distinguished
// name, unescaped, in order. A name that cannot be parsed writes the ERROR
// record "Error parsing DN" and gives none.
std::vector<std::string> GetValueFromDN(const std::string& dn, const std::string& type);
// The distinguished name's pairs in order, as "type=value" (`with_types`) or
// the value alone, parsed by libldap's ldap_str2dn in its LDAP form (relative
// names separated by "," or ";", pairs joined by "+", escapes decoded).
std::pair<std::vector<std::string>, Error> ParseDN(const std::string& dn, bool with_types);
// Every "\XX" (two hex digits) becomes that byte, then every "\c" becomes c.
std::string UnescapeDNValue(const std::string& text);

// The access-token test of "kcloak_authz": the realm role "super-admin", or a
// role of the client named like the client (`client_id`).
bool AuthorizeAccessToken(const Claims& claims, const std::string& client_id);

}  // namespace vo
