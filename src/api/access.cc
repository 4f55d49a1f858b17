/*
 * Turns an API request's token into the caller it acts as and checks what that caller may do.
 * ApiSession finds the session, ApiSessionDetails takes the role and requester from the stored
 * user or from the session itself, and ApiAuthorize checks the permission pair on top of that.
 * ApiTenant and ApiCallerTenant resolve a tenant by id or name before ownership is checked, and
 * ApiAudit writes the record of a change. Every failed check raises an error with a message rather
 * than returning a failure.
 */
#include "api/access.h"

#include "core/log.h"
#include "core/text.h"
#include "server/sessions.h"
#include "store/users.h"
#include "tenants/tenant_operations.h"

namespace vo {

// member_text runs inside ApiDecode, so a token that is not text raises "Parse error" rather than
// its own error.
std::string ApiToken(const ApiRequest& request) {
  return ApiDecode([&] { return member_text(request.body(), "token", Dialect::Api); });
}

Session ApiSession(const std::string& token) {
  // The token is trimmed first, so spaces around it still find the session.
  std::optional<Session> session = LoginSession(TrimSpace(token));
  if (!session) throw NewError("Invalid token");
  return *session;
}

ApiCaller ApiSessionDetails(const std::string& token) {
  ApiCaller caller;
  caller.session = ApiSession(token);
  // An empty user_id means no stored user, so the role comes from the session and TransientUser
  // builds the requester from it.
  if (caller.session.user_id.empty()) {
    caller.role = caller.session.role;
    caller.requester = TransientUser(caller.session);
    return caller;
  }
  caller.user = GetUser(caller.session.user_id);
  // A stored user deleted since the session opened gets the same answer as an unknown token.
  if (!caller.user) throw NewError("Invalid token");
  caller.role = caller.user->role;
  caller.requester = *caller.user;
  return caller;
}

ApiCaller ApiAuthorize(const std::string& token, Permission own, Permission any) {
  ApiCaller caller = ApiSessionDetails(token);
  // Holding either permission is enough.
  if (!HasPermission(caller.role, own) && !HasPermission(caller.role, any)) throw NewError("Permission denied");
  return caller;
}

namespace {

// The tenant named by the trimmed "id", else by the trimmed "name"; none when
// the named one does not exist.
std::optional<Tenant> named_tenant(const std::string& id, const std::string& name) {
  std::string wanted_id = TrimSpace(id);
  std::string wanted_name = TrimSpace(name);
  // A non-empty id wins, and the name is not consulted even when that id finds nothing.
  if (!wanted_id.empty()) return GetTenant(wanted_id);
  if (!wanted_name.empty()) return TenantWithName(wanted_name);
  throw NewError("Tenant 'id' or 'name' must be provided");
}

}  // namespace

Tenant ApiTenant(const std::string& id, const std::string& name) {
  std::optional<Tenant> tenant = named_tenant(id, name);
  if (!tenant) throw NewError("Requested tenant not found.");
  return *tenant;
}

Tenant ApiCallerTenant(const ApiCaller& caller, const std::string& id, const std::string& name, Permission any) {
  std::optional<Tenant> tenant = named_tenant(id, name);
  // Only a requester bound to a tenant gets "Permission denied" for a missing tenant, so it cannot
  // tell which tenants exist; every other caller gets "not found".
  if (!tenant && !caller.requester.tenant_id.empty()) throw NewError("Permission denied");
  if (!tenant) throw NewError("Requested tenant not found.");
  ApiCheckOwnership(caller, *tenant, any);
  return *tenant;
}

void ApiCheckOwnership(const ApiCaller& caller, const Tenant& tenant, Permission any) {
  if (!MayActOnTenant(caller.requester, tenant, any)) throw NewError("Permission denied");
}

void ApiAudit(const char* event, const ApiCaller& caller, const ApiRequest& request,
              const nlohmann::ordered_json& before, const nlohmann::ordered_json& after) {
  nlohmann::ordered_json record;
  record["category"] = "CONFIGURATION";
  record["event"] = event;
  // ordered_json keeps insertion order, so the keys of `before` come first; a key of `after` equal
  // to an earlier one overwrites that value in place. A non-object (the default null) adds
  // nothing.
  if (before.is_object())
    for (const auto& [key, value] : before.items()) record[key] = value;
  record["user"] = caller.requester.username;
  record["host"] = request.RemoteAddress();
  if (after.is_object())
    for (const auto& [key, value] : after.items()) record[key] = value;
  log::Info(record);
}

}  // namespace vo
