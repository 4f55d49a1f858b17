// The steps the integration API's token-bearing actions share: reading the
// action's members, the token and its session, the role and the user, the
// permission, and for the actions on one tenant the lookup and ownership.
//
// A token is the identifier of any unexpired session, console logins
// included; looking it up renews the session. A session with a stored user
// acts with that user's current role; a session without one (an API key, a
// RADIUS login, an OpenID Connect login not linked to a user) acts with the
// session's own role and owns no tenant, so on a tenant it needs the "any"
// permission of the pair. A session opened with a tenant's own key acts with
// `kRoleTenantKey` and owns exactly that tenant (tenants/tenant_operations.h), so every
// other tenant, and every action without a tenant but "version", "status" (of
// its tenant's tasks) and "apps", answers it "Permission denied".
//
// Messages: "Parse error", "Invalid token", "Permission denied", "Requested
// tenant not found.", "Tenant 'id' or 'name' must be provided".
//
// Thread-safe: yes; every lookup is its own store operation, so what was
// checked may change before the action's own work.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/request.h"
#include "auth/permissions.h"
#include "core/error.h"
#include "server/request_members.h"
#include "store/records.h"
#include "store/tenants.h"

namespace vo {

// Who a token-bearing request acts as.
struct ApiCaller {
  Session session;
  // The stored user; none for a session without one.
  std::optional<User> user;
  // The role that the permissions are checked against.
  Role role = 0;
  // The user handed to the tenant operations: the stored user, or for a
  // session without one a user without identifier that carries the session's
  // role and names.
  User requester;

  bool has_user() const { return user.has_value(); }
};

// Runs `decode` over the request's members; whatever it raises becomes
// "Parse error".
template <class F>
auto ApiDecode(F&& decode) {
  try {
    return decode();
  } catch (...) {
    throw NewError("Parse error");
  }
}

// The request's "token" member; "Parse error" when it is no text.
std::string ApiToken(const ApiRequest& request);

// The request's "token" and the one further member `name`, read in the API's
// dialect with `read` (member_text, member_integer, ...), token first;
// "Parse error" when either is of the wrong type.
template <class Read>
auto ApiTokenAnd(const ApiRequest& request, const char* name, Read read) {
  const nlohmann::json& b = request.body();
  return ApiDecode([&] { return std::pair{member_text(b, "token", Dialect::Api), read(b, name, Dialect::Api)}; });
}

// The unexpired session of the trimmed token (renewed), or "Invalid token".
Session ApiSession(const std::string& token);
// ApiSession, then the session's role and user ("Invalid token" when the
// session's stored user is gone).
ApiCaller ApiSessionDetails(const std::string& token);
// ApiSessionDetails, then the role must hold `own` or `any` ("Permission
// denied"). For an action with one permission, pass it twice.
ApiCaller ApiAuthorize(const std::string& token, Permission own, Permission any);

// The tenant named by the trimmed "id", else by the trimmed "name" (exactly,
// case included): "Requested tenant not found." when the named one does not
// exist, "Tenant 'id' or 'name' must be provided" when both are empty.
Tenant ApiTenant(const std::string& id, const std::string& name);
// ApiTenant, then ApiCheckOwnership. For a session bound to its tenant by the
// tenant's own key a tenant that does not exist is "Permission denied" too,
// as one it may not reach, so that it cannot learn which names other tenants
// have.
Tenant ApiCallerTenant(const ApiCaller& caller, const std::string& id, const std::string& name, Permission any);
// Ownership: the tenant is the caller's own (a stored user's identifier as
// its owner), or the caller's role holds `any`; otherwise "Permission denied".
void ApiCheckOwnership(const ApiCaller& caller, const Tenant& tenant, Permission any);

// Writes the INFO audit record of a change made through the API: "category"
// "CONFIGURATION", "event", the members of `before`, "user" (the caller's
// user name; for a session without a stored user the session's own),
// "host" (the client address), then the members of `after`.
void ApiAudit(const char* event, const ApiCaller& caller, const ApiRequest& request,
              const nlohmann::ordered_json& before, const nlohmann::ordered_json& after = nullptr);

}  // namespace vo
