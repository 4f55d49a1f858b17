// The API's tenant actions: "tenant", "tenants", "create-tenant",
// "update-tenant", "delete-tenant", "start-tenant" and "stop-tenant". The
// last five hand the work to the tenant operations (tenants/actions.h): the
// operation checks and raises before any task exists, the action replies
// "pending" with the task's identifier, then starts the task.
//
// Sessions without a stored user own no tenant. Beyond needing the "any"
// permission of each pair, they may remove and update only tenants without
// owner ("Permission denied" and "Tenant does not exist" otherwise), and an
// update through them keeps the tenant's stored owner.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/access.h"
#include "api/api.h"
#include "api/request.h"
#include "store/did_routes.h"
#include "store/resource_plans.h"
#include "store/settings.h"
#include "store/settings_keys.h"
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

struct Contact {
  std::string name, company, phone, address, email, notes;
};

// The members "create-tenant" and "update-tenant" share.
struct TenantFields {
  std::string token, owner, resource_plan, name, system_name;
  double diskspace = 0, memory = 0, cpu = 0;
  Contact contact;
  std::vector<RequestedService> services;
  std::vector<RequestedWhitelistEntry> whitelist;
  const nlohmann::json* apps = nullptr;  // undecoded until the add-on list is built
};

Contact decode_contact(const nlohmann::json& b) {
  const nlohmann::json& c = member_value(b, "contact", kApi);
  if (!c.is_null() && !c.is_object()) wrong_member_type(c, "contact", "object");
  return Contact{member_text(c, "name", kApi),    member_text(c, "company", kApi), member_text(c, "phone", kApi),
                 member_text(c, "address", kApi), member_text(c, "email", kApi),   member_text(c, "notes", kApi)};
}

// The list member, or an empty list for absent and null.
const nlohmann::json& list_member(const nlohmann::json& b, const char* name) {
  static const nlohmann::json empty = nlohmann::json::array();
  const nlohmann::json& v = member_value(b, name, kApi);
  if (v.is_null()) return empty;
  if (!v.is_array()) wrong_member_type(v, name, "array");
  return v;
}

std::vector<std::string> decode_texts(const nlohmann::json& list, const char* name) {
  std::vector<std::string> texts;
  for (const nlohmann::json& t : list) {
    if (t.is_null()) {
      texts.emplace_back();
    } else if (t.is_string()) {
      texts.push_back(t.get<std::string>());
    } else {
      wrong_member_type(t, name, "string");
    }
  }
  return texts;
}

// {"address", "description", "services": [names]}, each text trimmed.
std::vector<RequestedWhitelistEntry> decode_whitelist(const nlohmann::json& list) {
  std::vector<RequestedWhitelistEntry> entries;
  for (const nlohmann::json& w : list) {
    require_object_element(w, "whitelist");
    RequestedWhitelistEntry entry{TrimSpace(member_text(w, "address", kApi)),
                                  TrimSpace(member_text(w, "description", kApi)), {}};
    for (const std::string& name : decode_texts(list_member(w, "services"), "services"))
      entry.Services.push_back(TrimSpace(name));
    entries.push_back(std::move(entry));
  }
  return entries;
}

TenantFields decode_fields(const nlohmann::json& b) {
  TenantFields f;
  f.token = member_text(b, "token", kApi);
  f.owner = member_text(b, "owner", kApi);
  f.resource_plan = member_text(b, "resource_plan", kApi);
  f.name = member_text(b, "name", kApi);
  f.system_name = member_text(b, "system_name", kApi);
  f.diskspace = member_number(b, "diskspace", kApi);
  f.memory = member_number(b, "memory", kApi);
  f.cpu = member_number(b, "cpu", kApi);
  f.contact = decode_contact(b);
  f.services = DecodeRequestedServices(list_member(b, "services"), kApi);
  f.whitelist = decode_whitelist(list_member(b, "whitelist"));
  f.apps = &member_value(b, "apps", kApi);
  return f;
}

// The add-on list from the raw "apps": a list of texts gives each key
// maximum -1; an object of integers gives each key its number ("zrq-basic"
// and "zrq-advanced" with 0 become -1); anything else gives nothing. Then the
// edition's defaults: "zrq-basic" and "zrq-advanced" with 0 when "norvane" is
// "yes", else "extensions" with `extensions`, each when missing.
std::map<std::string, int64_t> addon_list(const nlohmann::json& apps, int64_t extensions) {
  std::map<std::string, int64_t> list;
  Try([&] {
    std::map<std::string, int64_t> read;
    if (apps.is_null()) return;
    if (apps.is_array()) {
      for (const std::string& key : decode_texts(apps, "apps")) read[key] = -1;
    } else if (apps.is_object()) {
      for (auto it = apps.begin(); it != apps.end(); ++it) {
        int64_t max = integer_value(*it, "apps", kApi);
        if (max == 0 && (it.key() == "zrq-basic" || it.key() == "zrq-advanced")) max = -1;
        read[it.key()] = max;
      }
    }
    list = std::move(read);
  });
  if (GetSetting(setting::kNorvane) == "yes") {
    list.try_emplace("zrq-basic", 0);
    list.try_emplace("zrq-advanced", 0);
  } else {
    list.try_emplace("extensions", extensions);
  }
  return list;
}

// The limits a named plan gives, else the request's; all three must be set.
void apply_limits(const std::string& plan_id, double& diskspace, double& memory, double& cpu) {
  if (!plan_id.empty()) {
    if (std::optional<ResourcePlan> plan = GetResourcePlan(plan_id)) {
      diskspace = plan->diskspace;
      memory = plan->memory;
      cpu = plan->cpu;
    }
  }
  if (cpu == 0 || diskspace == 0 || memory == 0) throw NewError("Either cpu, diskspace or memory not defined.");
}

// The members creation and update fill alike: the requester, the client
// address, the system name, the limits, the contact (trimmed), the services
// and the whitelist.
template <class Params>
void fill_request(Params& p, const ApiCaller& caller, const ApiRequest& request, TenantFields& f) {
  p.Requester = caller.requester;
  p.RemoteAddress = request.RemoteAddress();
  p.SystemName = TrimSpace(f.system_name);
  p.Diskspace = f.diskspace;
  p.Memory = f.memory;
  p.CPU = f.cpu;
  p.ContactName = TrimSpace(f.contact.name);
  p.CompanyName = TrimSpace(f.contact.company);
  p.Phone = TrimSpace(f.contact.phone);
  p.Address = TrimSpace(f.contact.address);
  p.Email = TrimSpace(f.contact.email);
  p.Notes = TrimSpace(f.contact.notes);
  p.Services = std::move(f.services);
  p.Whitelist = std::move(f.whitelist);
}

// ---- replies ----

nlohmann::ordered_json tenant_record(const Container& t) {
  auto [entries, services] = GetContainerWhitelist(t.id);
  std::vector<std::string> patterns = ListContainerDIDRoutes(t.id);
  nlohmann::ordered_json r;
  r["id"] = t.id;
  r["owner"] = t.reseller_id;
  r["resource_plan"] = t.resource_plan_id;
  r["name"] = t.name;
  r["system_name"] = t.system_name;
  r["diskspace"] = t.diskspace;
  r["memory"] = t.memory;
  r["cpu"] = t.cpu;
  r["status"] = t.status;
  nlohmann::ordered_json contact;
  contact["name"] = t.contact_name;
  contact["company"] = t.company_name;
  contact["phone"] = t.phone_number;
  contact["address"] = t.contact_address;
  contact["email"] = t.email_address;
  contact["notes"] = t.notes;
  r["contact"] = contact;
  r["services"] = nlohmann::ordered_json::array();
  for (const WhitelistService& s : services) {
    nlohmann::ordered_json service;
    service["name"] = s.Name;
    service["internal_port"] = static_cast<uint16_t>(s.InternalPort);
    service["external_port"] = static_cast<uint16_t>(s.ExternalPort);
    r["services"].push_back(service);
  }
  r["whitelist"] = nlohmann::ordered_json::array();
  for (const WhitelistEntry& e : entries) {
    nlohmann::ordered_json entry;
    entry["address"] = e.Address;
    entry["description"] = e.Description;
    entry["services"] = nlohmann::ordered_json::array();
    for (size_t i = 0; i < e.Enabled.size() && i < services.size(); ++i)
      if (e.Enabled[i]) entry["services"].push_back(services[i].Name);
    r["whitelist"].push_back(entry);
  }
  r["apps"] = nlohmann::ordered_json::object();
  for (const auto& [key, app] : t.apps) r["apps"][key] = app.max;
  r["did_patterns"] = nullptr;
  for (const std::string& p : patterns) r["did_patterns"].push_back(p);
  return r;
}

Error pending(ApiRequest& request, const std::shared_ptr<Task>& task) {
  request.ReplyPending(task->ID());
  task->Start();
  return std::nullopt;
}

// ---- the actions ----

Error ApiTenantAction(ApiRequest& request) {
  TenantRef ref = decode_ref(request.body());
  ApiCaller caller = ApiAuthorize(ref.token, PermViewOwnContainers, PermViewAnyContainer);
  Container tenant = ApiTenant(ref.id, ref.name);
  ApiCheckOwnership(caller, tenant, PermViewAnyContainer);
  nlohmann::ordered_json reply;
  reply["status"] = "success";
  reply["tenant"] = tenant_record(tenant);
  request.Reply(reply);
  return std::nullopt;
}

Error ApiTenants(ApiRequest& request) {
  std::string token = ApiDecode([&] { return member_text(request.body(), "token", kApi); });
  ApiCaller caller = ApiAuthorize(token, PermViewOwnContainers, PermViewAnyContainer);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Container& t : ListContainers()) {
    if (MayActOnTenant(caller.requester, t, PermViewAnyContainer)) list.push_back(tenant_record(t));
  }
  nlohmann::ordered_json reply;
  reply["status"] = "success";
  reply["tenants"] = std::move(list);
  request.Reply(reply);
  return std::nullopt;
}

Error ApiCreateTenant(Actions& actions, ApiRequest& request) {
  const nlohmann::json& b = request.body();
  auto [f, image] = ApiDecode([&] { return std::pair{decode_fields(b), member_text(b, "image", kApi)}; });
  ApiCaller caller = ApiAuthorize(f.token, PermCreateOwnContainer, PermCreateAnyContainer);
  apply_limits(f.resource_plan, f.diskspace, f.memory, f.cpu);

  CreateContainerParams p;
  p.Owner = TrimSpace(f.owner);
  if (!HasPermission(caller.role, PermCreateAnyContainer)) p.Owner = caller.has_user() ? caller.user->id : "";
  if (image.empty()) image = GetSetting(setting::kPbxImage);
  p.Image = TrimSpace(image);
  p.ResourcePlan = TrimSpace(f.resource_plan);
  p.Name = TrimSpace(f.name);
  fill_request(p, caller, request, f);
  p.Apps = addon_list(*f.apps, -1);

  CreatedContainer created = actions.CreateContainer(std::move(p));
  nlohmann::ordered_json reply;
  reply["status"] = "pending";
  reply["id"] = created.id;
  reply["task_id"] = created.task->ID();
  request.Reply(reply);
  created.task->Start();
  return std::nullopt;
}

Error ApiUpdateTenant(Actions& actions, ApiRequest& request) {
  const nlohmann::json& b = request.body();
  auto [f, id, patterns] = ApiDecode([&] {
    return std::tuple{decode_fields(b), member_text(b, "id", kApi),
                      decode_texts(list_member(b, "did_patterns"), "did_patterns")};
  });
  ApiCaller caller = ApiAuthorize(f.token, PermUpdateOwnContainer, PermUpdateAnyContainer);
  Container tenant = ApiTenant(id, f.name);
  ApiCheckOwnership(caller, tenant, PermUpdateAnyContainer);
  // A session without a stored user owns no tenant, so it may change only a
  // tenant that has no owner, and never gives it one.
  if (!caller.has_user() && !tenant.reseller_id.empty()) throw NewError("Tenant does not exist");

  UpdateContainerParams p;
  p.ID = tenant.id;
  p.Name = TrimSpace(f.name);
  if (p.Name.empty()) p.Name = tenant.name;
  p.ResourcePlan = TrimSpace(f.resource_plan);
  apply_limits(p.ResourcePlan, f.diskspace, f.memory, f.cpu);
  if (!caller.has_user()) {
    p.Owner = tenant.reseller_id;
  } else if (!HasPermission(caller.role, PermUpdateAnyContainer)) {
    p.Owner = caller.user->id;
  } else {
    p.Owner = TrimSpace(f.owner);
  }
  auto extensions = tenant.apps.find("extensions");
  p.Apps = addon_list(*f.apps, extensions == tenant.apps.end() ? 0 : extensions->second.max);
  fill_request(p, caller, request, f);
  for (const std::string& pattern : patterns) p.DIDRoutes.push_back(TrimSpace(pattern));
  return pending(request, actions.UpdateContainer(std::move(p)));
}

Error ApiDeleteTenant(Actions& actions, ApiRequest& request) {
  TenantRef ref = decode_ref(request.body());
  ApiCaller caller = ApiAuthorize(ref.token, PermRemoveOwnContainer, PermRemoveAnyContainer);
  Container tenant = ApiTenant(ref.id, ref.name);
  // A session without a stored user owns no tenant: it removes only tenants
  // without owner, and only through the "any" permission.
  if (!caller.has_user() && !tenant.reseller_id.empty()) throw NewError("Permission denied");
  ApiCheckOwnership(caller, tenant, PermRemoveAnyContainer);
  return pending(request, actions.DeleteContainer(tenant.id, caller.requester, request.RemoteAddress()));
}

using RunStateOperation = std::shared_ptr<Task> (Actions::*)(const std::string& id, const User& user,
                                                                const std::string& remote_address);

// "start-tenant" and "stop-tenant": nothing to do when the tenant's stored
// status is already `settled`.
Error change_run_state(Actions& actions, ApiRequest& request, Permission own, Permission any, const char* settled,
                       RunStateOperation operation) {
  TenantRef ref = decode_ref(request.body());
  ApiCaller caller = ApiAuthorize(ref.token, own, any);
  Container tenant = ApiTenant(ref.id, ref.name);
  ApiCheckOwnership(caller, tenant, any);
  if (tenant.status == settled) {
    request.ReplySuccess();
    return std::nullopt;
  }
  return pending(request, (actions.*operation)(tenant.id, caller.requester, request.RemoteAddress()));
}

Error ApiStartTenant(Actions& actions, ApiRequest& request) {
  return change_run_state(actions, request, PermStartOwnContainer, PermStartAnyContainer, "running",
                          &Actions::StartContainer);
}

Error ApiStopTenant(Actions& actions, ApiRequest& request) {
  return change_run_state(actions, request, PermStopOwnContainer, PermStopAnyContainer, "stopped",
                          &Actions::StopContainer);
}

}  // namespace

void RegisterApiTenantActions(Actions& actions) {
  auto bound = [&actions](Error (*action)(Actions&, ApiRequest&)) {
    return [&actions, action](ApiRequest& request) { return action(actions, request); };
  };
  RegisterApiAction("tenant", ApiTenantAction);
  RegisterApiAction("tenants", ApiTenants);
  RegisterApiAction("create-tenant", bound(ApiCreateTenant));
  RegisterApiAction("update-tenant", bound(ApiUpdateTenant));
  RegisterApiAction("delete-tenant", bound(ApiDeleteTenant));
  RegisterApiAction("start-tenant", bound(ApiStartTenant));
  RegisterApiAction("stop-tenant", bound(ApiStopTenant));
}

}  // namespace vo
