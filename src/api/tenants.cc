// The API's tenant actions: "tenant", "tenants", "create-tenant",
// "update-tenant", "delete-tenant", "start-tenant" and "stop-tenant". The
// last five hand the work to the tenant operations (tenants/tenant_operations.h): the
// operation checks and raises before any task exists, the action replies
// "pending" with the task's identifier, then starts the task.
//
// Sessions without a stored user own no tenant. Beyond needing the "any"
// permission of each pair, they may remove and update only tenants without
// owner ("Permission denied" and "Tenant does not exist" otherwise), and an
// update through them keeps the tenant's stored owner. A session opened with a
// tenant's own key reaches that tenant alone: any other tenant, and one that
// does not exist, is "Permission denied"; its update passes on the owner it
// sent, which the operation refuses unless it is empty or the stored one.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/access.h"
#include "api/addons.h"
#include "api/api.h"
#include "api/request.h"
#include "core/text.h"
#include "store/did_routes.h"
#include "store/resource_plans.h"
#include "store/settings.h"
#include "store/settings_keys.h"
#include "store/tenant_listing.h"
#include "store/whitelists.h"
#include "tenants/request_decode.h"

namespace vo {
namespace {

constexpr Dialect kApi = Dialect::Api;

// ---- reading the request ----

struct TenantRef {
  std::string token, id, name;
};

TenantRef decode_ref(const nlohmann::json& b) {
  return ApiDecode([&] {
    return TenantRef{member_text(b, "token", kApi), member_text(b, "id", kApi), member_text(b, "name", kApi)};
  });
}

// The list member, or an empty list for absent and null.
const nlohmann::json& list_member(const nlohmann::json& b, const char* name) {
  static const nlohmann::json empty = nlohmann::json::array();
  const nlohmann::json& v = member_value(b, name, kApi);
  if (v.is_null()) return empty;
  if (!v.is_array()) wrong_member_type(v, name, "array");
  return v;
}

// {"address", "description", "services": [names]}, each text trimmed.
std::vector<RequestedWhitelistEntry> decode_whitelist(const nlohmann::json& list) {
  std::vector<RequestedWhitelistEntry> entries;
  for (const nlohmann::json& w : list) {
    require_object_element(w, "whitelist");
    RequestedWhitelistEntry entry{
        TrimSpace(member_text(w, "address", kApi)), TrimSpace(member_text(w, "description", kApi)), {}};
    for (const std::string& name : text_elements(list_member(w, "services"), "services"))
      entry.services.push_back(TrimSpace(name));
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The members "create-tenant" and "update-tenant" share beside the tenant's
// description: the token, the owner, the plan and the name as sent, and
// "apps", undecoded until the add-on list is built.
struct TenantMembersSent {
  std::string token, owner, resource_plan, name;
  const nlohmann::json* apps = nullptr;
};

// Reads "token", "owner", the tenant's description into `p` (texts trimmed),
// "services" and "whitelist" into `p`, and "apps", in that order.
TenantMembersSent decode_tenant(const nlohmann::json& b, TenantDescription& p) {
  TenantMembersSent sent;
  sent.token = member_text(b, "token", kApi);
  sent.owner = member_text(b, "owner", kApi);
  DecodeTenantDescription(b, kApiTenantMembers, p);
  sent.resource_plan = member_text(b, "resource_plan", kApi);
  sent.name = member_text(b, "name", kApi);
  p.services = DecodeRequestedServices(list_member(b, "services"), kApi);
  p.whitelist = decode_whitelist(list_member(b, "whitelist"));
  sent.apps = &member_value(b, "apps", kApi);
  return sent;
}

// The limits a named plan gives, else the request's; all three must be set.
void apply_limits(const std::string& plan_id, TenantDescription& p) {
  ApplyResourcePlanLimits(plan_id, p.diskspace, p.memory, p.cpu);
  if (p.cpu == 0 || p.diskspace == 0 || p.memory == 0) throw NewError("Either cpu, diskspace or memory not defined.");
}

// ---- replies ----

nlohmann::ordered_json tenant_record(const ListedTenant& listed) {
  const Tenant& t = listed.tenant;
  const WhitelistServices& services = listed.services;
  nlohmann::ordered_json r;
  AddTenantHeadMembers(r, t, kApiTenantMembers);
  AddSizeMembers(r, t.diskspace, t.memory, t.cpu);
  r["status"] = t.status;
  AddContactMembers(r, t, kApiTenantMembers);
  r["services"] = nlohmann::ordered_json::array();
  for (const WhitelistService& s : services) {
    nlohmann::ordered_json service;
    service["name"] = s.name;
    service["internal_port"] = static_cast<uint16_t>(s.internal_port);
    service["external_port"] = static_cast<uint16_t>(s.external_port);
    r["services"].push_back(service);
  }
  r["whitelist"] = nlohmann::ordered_json::array();
  for (const WhitelistEntry& e : listed.whitelist) {
    nlohmann::ordered_json entry;
    entry["address"] = e.address;
    entry["description"] = e.description;
    entry["services"] = nlohmann::ordered_json::array();
    for (size_t i = 0; i < e.enabled.size() && i < services.size(); ++i)
      if (e.enabled[i]) entry["services"].push_back(services[i].name);
    r["whitelist"].push_back(entry);
  }
  r["apps"] = nlohmann::ordered_json::object();
  for (const auto& [key, app] : t.apps) r["apps"][key] = app.max;
  r["did_patterns"] = nullptr;
  for (const std::string& p : listed.did_patterns) r["did_patterns"].push_back(p);
  return r;
}

void pending(ApiRequest& request, const std::shared_ptr<Task>& task) {
  request.ReplyPending(task->ID());
  task->Start();
}

// ---- the actions ----

void ApiTenantAction(ApiRequest& request) {
  TenantRef ref = decode_ref(request.body());
  ApiCaller caller = ApiAuthorize(ref.token, PermViewOwnContainers, PermViewAnyContainer);
  Tenant tenant = ApiCallerTenant(caller, ref.id, ref.name, PermViewAnyContainer);
  auto [whitelist, services] = GetTenantWhitelist(tenant.id);
  std::vector<std::string> patterns = ListTenantDIDRoutes(tenant.id);
  nlohmann::ordered_json reply;
  reply["status"] = "success";
  reply["tenant"] = tenant_record({std::move(tenant), std::move(whitelist), std::move(services), std::move(patterns)});
  request.Reply(reply);
}

void ApiTenants(ApiRequest& request) {
  std::string token = ApiToken(request);
  ApiCaller caller = ApiAuthorize(token, PermViewOwnContainers, PermViewAnyContainer);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // One store operation for every record, however many tenants there are.
  for (const ListedTenant& listed : ListTenantsWithLists()) {
    if (MayActOnTenant(caller.requester, listed.tenant, PermViewAnyContainer)) list.push_back(tenant_record(listed));
  }
  nlohmann::ordered_json reply;
  reply["status"] = "success";
  reply["tenants"] = std::move(list);
  request.Reply(reply);
}

void ApiCreateTenant(TenantOperations& operations, ApiRequest& request) {
  const nlohmann::json& b = request.body();
  CreateTenantParams p;
  auto [sent, image] = ApiDecode([&] { return std::pair{decode_tenant(b, p), member_text(b, "image", kApi)}; });
  ApiCaller caller = ApiAuthorize(sent.token, PermCreateOwnContainer, PermCreateAnyContainer);
  apply_limits(sent.resource_plan, p);

  p.requester = caller.requester;
  p.remote_address = request.RemoteAddress();
  p.owner = TrimSpace(sent.owner);
  if (!HasPermission(caller.role, PermCreateAnyContainer)) p.owner = caller.has_user() ? caller.user->id : "";
  if (image.empty()) image = GetSetting(setting::kPbxImage);
  p.image = TrimSpace(image);
  p.apps = ApiAddonList(*sent.apps, -1);

  CreatedTenant created = operations.CreateTenant(std::move(p));
  nlohmann::ordered_json reply;
  reply["status"] = "pending";
  reply["id"] = created.id;
  reply["task_id"] = created.task->ID();
  request.Reply(reply);
  created.task->Start();
}

void ApiUpdateTenant(TenantOperations& operations, ApiRequest& request) {
  const nlohmann::json& b = request.body();
  UpdateTenantParams p;
  auto [sent, id, patterns] = ApiDecode([&] {
    return std::tuple{decode_tenant(b, p), member_text(b, "id", kApi),
                      text_elements(list_member(b, "did_patterns"), "did_patterns")};
  });
  ApiCaller caller = ApiAuthorize(sent.token, PermUpdateOwnContainer, PermUpdateAnyContainer);
  Tenant tenant = ApiCallerTenant(caller, id, sent.name, PermUpdateAnyContainer);
  // A session without a stored user owns no tenant (but the one a tenant's own
  // key binds it to), so it may change only a tenant that has no owner, and
  // never gives it one.
  if (!caller.has_user() && !OwnsTenant(caller.requester, tenant) && !tenant.reseller_id.empty())
    throw NewError("Tenant does not exist");

  p.id = tenant.id;
  p.requester = caller.requester;
  p.remote_address = request.RemoteAddress();
  if (p.name.empty()) p.name = tenant.name;
  apply_limits(p.resource_plan, p);
  if (!caller.requester.tenant_id.empty()) {
    // A tenant's own key: the operation refuses an owner it may not give.
    p.owner = TrimSpace(sent.owner);
  } else if (!caller.has_user()) {
    p.owner = tenant.reseller_id;
  } else if (!HasPermission(caller.role, PermUpdateAnyContainer)) {
    p.owner = caller.user->id;
  } else {
    p.owner = TrimSpace(sent.owner);
  }
  auto extensions = tenant.apps.find("extensions");
  std::set<std::string> defaulted;
  p.apps = ApiAddonList(*sent.apps, extensions == tenant.apps.end() ? 0 : extensions->second.max, &defaulted);
  // An add-on the list's own defaults added is nothing a tenant's own key
  // asked for: one the tenant has not enabled stays as it is.
  if (!caller.requester.tenant_id.empty()) {
    for (const std::string& key : defaulted) {
      auto held = tenant.apps.find(key);
      if (held == tenant.apps.end() || !held->second.active) p.apps.erase(key);
    }
  }
  for (const std::string& pattern : patterns) p.did_routes.push_back(TrimSpace(pattern));
  return pending(request, operations.UpdateTenant(std::move(p)));
}

void ApiDeleteTenant(TenantOperations& operations, ApiRequest& request) {
  TenantRef ref = decode_ref(request.body());
  ApiCaller caller = ApiAuthorize(ref.token, PermRemoveOwnContainer, PermRemoveAnyContainer);
  Tenant tenant = ApiTenant(ref.id, ref.name);
  // A session without a stored user owns no tenant: it removes only tenants
  // without owner, and only through the "any" permission.
  if (!caller.has_user() && !tenant.reseller_id.empty()) throw NewError("Permission denied");
  ApiCheckOwnership(caller, tenant, PermRemoveAnyContainer);
  return pending(request, operations.RemoveTenant(tenant.id, caller.requester, request.RemoteAddress()));
}

using RunStateOperation = std::shared_ptr<Task> (TenantOperations::*)(const std::string& id, const User& user,
                                                                      const std::string& remote_address);

// "start-tenant" and "stop-tenant": nothing to do when the tenant's stored
// status is already `settled`.
void change_run_state(TenantOperations& operations, ApiRequest& request, Permission own, Permission any,
                      const char* settled, RunStateOperation operation) {
  TenantRef ref = decode_ref(request.body());
  ApiCaller caller = ApiAuthorize(ref.token, own, any);
  Tenant tenant = ApiCallerTenant(caller, ref.id, ref.name, any);
  if (tenant.status == settled) {
    request.ReplySuccess();
    return;
  }
  return pending(request, (operations.*operation)(tenant.id, caller.requester, request.RemoteAddress()));
}

void ApiStartTenant(TenantOperations& operations, ApiRequest& request) {
  return change_run_state(operations, request, PermStartOwnContainer, PermStartAnyContainer, "running",
                          &TenantOperations::StartTenant);
}

void ApiStopTenant(TenantOperations& operations, ApiRequest& request) {
  return change_run_state(operations, request, PermStopOwnContainer, PermStopAnyContainer, "stopped",
                          &TenantOperations::StopTenant);
}

}  // namespace

void RegisterApiTenantActions(TenantOperations& operations) {
  RegisterApiAction("tenant", ApiTenantAction);
  RegisterApiAction("tenants", ApiTenants);
  RegisterApiAction("create-tenant", BindOperations(operations, ApiCreateTenant));
  RegisterApiAction("update-tenant", BindOperations(operations, ApiUpdateTenant));
  RegisterApiAction("delete-tenant", BindOperations(operations, ApiDeleteTenant));
  RegisterApiAction("start-tenant", BindOperations(operations, ApiStartTenant));
  RegisterApiAction("stop-tenant", BindOperations(operations, ApiStopTenant));
}

}  // namespace vo
