/*
 * Implements the console's tenant actions. The reads (list, one tenant, search) keep only tenants
 * that pass MayActOnTenant and build records starting from tenant_summary. The changes decode the
 * request into parameters for TenantOperations, which return a task. pending then replies with the
 * task id before starting it. RegisterTenantActions binds the shared operations into the actions
 * that need them.
 */
#include "console/tenants.h"

#include "console/access.h"
#include "console/tenant_request.h"
#include "core/text.h"
#include "server/request_members.h"
#include "store/resource_plans.h"
#include "store/whitelists.h"
#include "tenants/request_checks.h"

namespace vo {
namespace {

nlohmann::ordered_json apps_record(const Tenant& tenant) {
  nlohmann::ordered_json apps = nlohmann::ordered_json::object();
  // One object per add-on key with usage, max and active; a tenant with no apps gives {}.
  for (const auto& [key, app] : tenant.apps) {
    nlohmann::ordered_json state;
    state["usage"] = app.usage;
    state["max"] = app.max;
    state["active"] = app.active;
    apps[key] = state;
  }
  return apps;
}

// The members every tenant record begins with.
nlohmann::ordered_json tenant_summary(const Tenant& t) {
  nlohmann::ordered_json r;
  // The head members come first, so every record begins with the same ordered keys.
  AddTenantHeadMembers(r, t, kConsoleTenantMembers);
  r["serial"] = t.serial_number;
  r["version"] = t.version_number;
  r["status"] = t.status;
  r["extensions"] = t.extensions;
  AddSizeMembers(r, t.diskspace, t.memory, t.cpu);
  return r;
}

// The tenant named by the request's trimmed "uuid", when the user may act on it.
Tenant accessible_tenant(const User& user, const std::string& id, Permission any) {
  std::optional<Tenant> tenant = GetTenant(id);
  // A tenant the user may not act on gets the same error as a missing one.
  if (!tenant || !MayActOnTenant(user, *tenant, any)) throw NewError("Tenant does not exist");
  return *tenant;
}

// Reads the top-level uuid; create and update take theirs from "item" instead.
std::string request_uuid(const Request& request) { return TrimSpace(member_text(request.parse_message(), "uuid")); }

// Replies "pending" with the task, then starts it.
void pending(const Request& request, const std::shared_ptr<Task>& task) {
  // The reply carries the task id before Start is called on the task.
  request.ReplyWithPending(task->ID());
  task->Start();
}

}  // namespace

nlohmann::ordered_json TenantListRecord(const Tenant& tenant) {
  nlohmann::ordered_json r = tenant_summary(tenant);
  r["apps"] = apps_record(tenant);
  return r;
}

nlohmann::ordered_json TenantDetailRecord(const Tenant& t) {
  nlohmann::ordered_json r = tenant_summary(t);
  // The detail record differs from the list record only by the contact members placed between the
  // summary and apps.
  AddContactMembers(r, t, kConsoleTenantMembers);
  r["apps"] = apps_record(t);
  return r;
}

void ActionContainers(Request& request) {
  std::optional<User> caller = PermittedUser(request, PermViewOwnContainers, PermViewAnyContainer);
  if (!caller) return;
  const User& user = *caller;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Tenant& t : ListTenants()) {
    // Every tenant is listed and filtered here, one at a time.
    if (MayActOnTenant(user, t, PermViewAnyContainer)) list.push_back(TenantListRecord(t));
  }
  request.ReplyWithData(list);
}

void ActionContainer(Request& request) {
  std::optional<User> caller = PermittedUser(request, PermViewOwnContainers, PermViewAnyContainer);
  if (!caller) return;
  const User& user = *caller;
  Tenant tenant = accessible_tenant(user, request_uuid(request), PermViewAnyContainer);
  // Whitelist entries and services come from one call; each is sent through its JSON conversion.
  auto [entries, services] = GetTenantWhitelist(tenant.id);
  nlohmann::ordered_json data;
  data["container"] = TenantDetailRecord(tenant);
  data["services"] = nlohmann::ordered_json::array();
  for (const WhitelistService& s : services) data["services"].push_back(s);
  data["whitelist"] = nlohmann::ordered_json::array();
  for (const WhitelistEntry& e : entries) data["whitelist"].push_back(e);
  request.ReplyWithData(data);
}

void ActionSearch(Request& request) {
  std::optional<User> caller = PermittedUser(request, PermViewOwnContainers, PermViewAnyContainer);
  if (!caller) return;
  const User& user = *caller;
  std::string query_text = TrimSpace(member_text(request.parse_message(), "query"));
  // A blank query is refused before any search.
  if (query_text.empty()) throw NewError("Query empty");
  nlohmann::ordered_json found = nlohmann::ordered_json::array();
  for (const Tenant& t : FindTenants(query_text)) {
    if (!MayActOnTenant(user, t, PermViewAnyContainer)) continue;
    nlohmann::ordered_json r;
    r["uuid"] = t.id;
    r["name"] = t.name;
    found.push_back(r);
  }
  nlohmann::ordered_json data;
  data["containers"] = found;
  request.ReplyWithData(data);
}

void ActionCreateContainer(TenantOperations& operations, Request& request) {
  std::optional<User> caller = PermittedUser(request, PermCreateOwnContainer, PermCreateAnyContainer);
  if (!caller) return;
  const User& user = *caller;
  nlohmann::json message = request.parse_message();
  nlohmann::json item = member_object(message, "item");
  CreateTenantParams p;
  p.name = TrimSpace(member_text(item, "name"));
  tenant_checks::check_name_length(p.name);
  // With PermCreateAnyContainer the sent owner is used, trimmed; otherwise the caller becomes the
  // owner and any sent owner is ignored.
  if (HasPermission(user.role, PermCreateAnyContainer)) {
    p.owner = TrimSpace(member_text(item, "owner"));
  } else {
    // A user without identifier owns no tenant, so it cannot create its own.
    if (!Admit(request, !user.id.empty())) return;
    p.owner = user.id;
  }
  p.requester = user;
  p.remote_address = request.RemoteAddress();
  DecodeTenantNames(item, kConsoleTenantMembers, p);
  p.image = TrimSpace(member_text(item, "image"));
  DecodeTenantSizesAndContact(item, kConsoleTenantMembers, p);
  p.apps = DecodeRequestedApps(member_object(message, "apps"));
  // services is read once and used both for the service list and for the whitelist flags, which
  // refer to it by position.
  nlohmann::json services = member_array(message, "services");
  p.services = DecodeRequestedServices(services);
  p.whitelist = DecodeRequestedWhitelist(member_array(message, "whitelist"), services);
  // CreateTenant returns a result whose task is used, while the other operations return the task
  // itself.
  return pending(request, operations.CreateTenant(std::move(p)).task);
}

void ActionUpdateContainer(TenantOperations& operations, Request& request) {
  std::optional<User> caller = PermittedUser(request, PermUpdateOwnContainer, PermUpdateAnyContainer);
  if (!caller) return;
  const User& user = *caller;
  nlohmann::json message = request.parse_message();
  nlohmann::json item = member_object(message, "item");
  nlohmann::json services = member_array(message, "services");
  nlohmann::json whitelist = member_array(message, "whitelist");
  // The lists as sent pass the store's checks before they are converted.
  WhitelistServices sent_services;
  Whitelist sent_whitelist;
  // The sent lists are converted and validated before any parameter is filled, so a malformed list
  // fails before the operation starts.
  services.get_to(sent_services);
  whitelist.get_to(sent_whitelist);
  ValidateWhitelistServices(sent_services);
  ValidateWhitelist(sent_whitelist);

  UpdateTenantParams p;
  p.id = TrimSpace(member_text(item, "uuid"));
  p.requester = user;
  // Without the "any" permission a user can only keep a tenant to itself; a
  // tenant's own key owns no tenant, and the operation refuses it an owner it
  // may not give.
  p.owner = HasPermission(user.role, PermUpdateAnyContainer) || !user.tenant_id.empty()
                ? TrimSpace(member_text(item, "owner"))
                : user.id;
  p.remote_address = request.RemoteAddress();
  DecodeTenantDescription(item, kConsoleTenantMembers, p);
  p.services = DecodeRequestedServices(services);
  p.whitelist = DecodeRequestedWhitelist(whitelist, services);
  p.apps = DecodeRequestedApps(member_object(message, "apps"));
  p.did_routes = DecodeRequestedDIDRoutes(member_array(message, "did_routes"));
  // Update gives no pending reply unless every list above has decoded.
  return pending(request, operations.UpdateTenant(std::move(p)));
}

void ActionRemoveContainer(TenantOperations& operations, Request& request) {
  std::optional<User> caller = PermittedUser(request, PermRemoveOwnContainer, PermRemoveAnyContainer);
  if (!caller) return;
  const User& user = *caller;
  return pending(request, operations.RemoveTenant(request_uuid(request), user, request.RemoteAddress()));
}

void ActionStartContainer(TenantOperations& operations, Request& request) {
  std::optional<User> caller = PermittedUser(request, PermStartOwnContainer, PermStartAnyContainer);
  if (!caller) return;
  const User& user = *caller;
  // Access is checked here, so the operation receives the stored tenant's id.
  Tenant tenant = accessible_tenant(user, request_uuid(request), PermStartAnyContainer);
  return pending(request, operations.StartTenant(tenant.id, user, request.RemoteAddress()));
}

void ActionStopContainer(TenantOperations& operations, Request& request) {
  std::optional<User> caller = PermittedUser(request, PermStopOwnContainer, PermStopAnyContainer);
  if (!caller) return;
  const User& user = *caller;
  Tenant tenant = accessible_tenant(user, request_uuid(request), PermStopAnyContainer);
  return pending(request, operations.StopTenant(tenant.id, user, request.RemoteAddress()));
}

void RegisterTenantActions(TenantOperations& operations) {
  RegisterConsoleAction("containers", ActionContainers);
  RegisterConsoleAction("container", ActionContainer);
  RegisterConsoleAction("search", ActionSearch);
  RegisterConsoleAction("create-container", BindOperations(operations, ActionCreateContainer));
  RegisterConsoleAction("update-container", BindOperations(operations, ActionUpdateContainer));
  RegisterConsoleAction("remove-container", BindOperations(operations, ActionRemoveContainer));
  RegisterConsoleAction("start-container", BindOperations(operations, ActionStartContainer));
  RegisterConsoleAction("stop-container", BindOperations(operations, ActionStopContainer));
  // The batch actions and cancel are bound the same way; reset-tenant-password takes no
  // operations.
  RegisterConsoleAction("start-containers", BindOperations(operations, ActionStartContainers));
  RegisterConsoleAction("stop-containers", BindOperations(operations, ActionStopContainers));
  RegisterConsoleAction("upgrade-containers", BindOperations(operations, ActionUpgradeContainers));
  RegisterConsoleAction("cancel", BindOperations(operations, ActionCancel));
  RegisterConsoleAction("reset-tenant-password", ActionResetTenantPassword);
}

}  // namespace vo
