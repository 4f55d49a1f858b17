// "reset-tenant-password": runs the tenant PBX's own password reset script
// inside its container, with an audit record for every outcome.
#include "console/access.h"
#include "console/tenant_request.h"
#include "console/tenants.h"
#include "core/log.h"
#include "host/lxc.h"
#include "server/request_members.h"

namespace vo {
namespace {

// Run inside the tenant's container as the whole command, with no arguments.
constexpr const char* kResetScript = "/usr/share/drevane/scripts/reset_drev_password";
// What of the script's output reaches the log.
constexpr size_t kLoggedOutput = 1024;

// The tenant's text for the log: bounded, and without the lines that speak of
// a password (the script may print the new one).
std::string loggable(const std::string& text) {
  std::string out;
  size_t start = 0;
  // Works line by line: any line holding "password" in any letter case becomes ********, and the
  // others are kept with their newlines. E.g. "ok\nNew Password: x" gives "ok\n********".
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    std::string lower = line;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out += lower.find("password") == std::string::npos ? line : std::string("********");
    if (end < text.size()) out += '\n';
    start = end + 1;
  }
  // The cut comes after masking, so the limit counts the masked text: longer text keeps its first
  // kLoggedOutput bytes plus "...".
  if (out.size() > kLoggedOutput) out = out.substr(0, kLoggedOutput) + "...";
  return out;
}

nlohmann::ordered_json reset_record(const std::string& event, const nlohmann::ordered_json& details, const User& user,
                                    const std::string& host, const std::string& tenant) {
  nlohmann::ordered_json r;
  r["category"] = "SECURITY";
  r["event"] = event;
  // details sit between event and user in the ordered record; a detail key named user, host or
  // tenant is overwritten by the lines below.
  for (const auto& [key, value] : details.items()) r[key] = value;
  r["user"] = user.username;
  r["host"] = host;
  r["tenant"] = tenant;
  return r;
}

}  // namespace

void ActionResetTenantPassword(Request& request) {
  std::optional<User> caller = PermittedUser(request, PermUpdateOwnContainer, PermUpdateAnyContainer);
  if (!caller) return;
  const User& user = *caller;
  nlohmann::json message = request.parse_message();
  // find is called only on an object; the check below covers a non-object message, a missing
  // member and a non-string value.
  auto member = message.is_object() ? message.find("tenant_name") : message.end();
  if (!message.is_object() || member == message.end() || !member->is_string())
    throw NewError("The request must name the tenant as a text in \"tenant_name\"");
  std::string name = member->get<std::string>();
  std::optional<Tenant> tenant = TenantWithName(name);
  // A tenant out of the caller's reach gets the same error as a missing one.
  if (!tenant || !MayActOnTenant(user, *tenant, PermUpdateAnyContainer)) throw NewError("Tenant does not exist");
  const std::string& host = request.RemoteAddress();
  const char* failed = "tenant-password-reset-failed";

  if (!lxc->TenantHasLocalAuth(name)) {
    // The refusal is logged before throwing, so this outcome also leaves a record.
    log::Warn(reset_record(failed, {{"reason", "no-local-auth"}}, user, host, name));
    throw NewError("Cannot reset password: Tenant is not using Local authentication");
  }
  ExecResult result = lxc->ExecCommand(name, {kResetScript});
  // A script that succeeded but wrote to standard error has still reset the password.
  if (result.error && result.code != 0) {
    log::Error(reset_record(failed, {{"reason", "exec-error"}, {"error", loggable(result.error->message())}}, user,
                            host, name));
    throw NewError("Failed to reset tenant password");
  }
  // A nonzero exit without an exec error logs the exit code and the masked output.
  if (result.code != 0) {
    nlohmann::ordered_json details;
    details["reason"] = "script-failed";
    details["exitCode"] = result.code;
    details["output"] = loggable(result.output);
    log::Error(reset_record(failed, details, user, host, name));
    throw NewError("Failed to reset tenant password");
  }
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  // Standard error from a successful run is logged as a warning, masked like the output.
  if (result.error) details["warning"] = loggable(result.error->message());
  log::Info(reset_record("tenant-password-reset", details, user, host, name));
  request.ReplyWithData(nlohmann::json("Password reset successfully"));
}

}  // namespace vo
