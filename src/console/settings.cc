/*
 * Handles the console's settings actions. Reads are admitted through MayReadHostSettings and
 * Admit, changes through PermittedUser with a change permission; both answer a refusal themselves,
 * so the action returns at once. The settings read filters stored keys through shown(), and the
 * two whitelist reads share reply_list. Writes trim text members, and whitelist services are
 * validated before they are stored.
 */
#include "console/settings.h"

#include <set>
#include <string>
#include <vector>

#include "console/access.h"
#include "console/tenant_request.h"
#include "core/text.h"
#include "host/lxc.h"
#include "host/system.h"
#include "server/request_members.h"
#include "store/resource_plans.h"
#include "store/resources.h"
#include "store/settings.h"
#include "store/settings_keys.h"
#include "store/tenants.h"
#include "store/whitelists.h"

namespace vo {
namespace {

// The settings a console may see.
bool shown(std::string_view key) {
  // These two keys are never sent, and a stored key missing from kAll falls through to false, so
  // any unknown key is hidden too.
  if (key == setting::kVersion || key == setting::kOidcClientSecret) return false;
  for (const char* known : setting::kAll)
    if (key == known) return true;
  return false;
}

// A stored list for any session but a tenant key's, each record in its JSON
// form; [] when empty.
template <class Read>
void reply_list(Request& request, Read read) {
  // read is called only after admission, so a refused session never reaches the store.
  if (!Admit(request, MayReadHostSettings(request))) return;
  json list = json::array();
  // Each record goes through its JSON conversion as it is pushed; an empty store gives [].
  for (const auto& record : read()) list.push_back(record);
  request.ReplyWithData(list);
}

}  // namespace

void ActionSettings(Request& request) {
  if (!Admit(request, MayReadHostSettings(request))) return;
  HwData allocated = GetAllocatedResources();
  json settings = json::object();
  for (const auto& [key, value] : ListSettings())
    if (shown(key)) settings[key] = value;
  json system = {
      {"cpu", host_system->Processors()}, {"memory", host_system->Memory()}, {"diskspace", lxc->PhysicalDiskspace()}};
  // Combines the visible settings, the host totals (cpu, memory, disk space) and what tenants have
  // allocated.
  request.ReplyWithData(json{{"settings", settings}, {"system_resources", system}, {"allocated_resources", allocated}});
}

void ActionSet(Request& request) {
  if (!PermittedUser(request, PermChangeSettings)) return;
  json values = member_object(request.parse_message(), "values");
  // Only this one key is written, whatever else values holds; it is stored as "yes" or "no".
  bool dismissed = member_bool(values, setting::kSystemWhitelistNotificationDismissed);
  SetSetting(setting::kSystemWhitelistNotificationDismissed, dismissed ? "yes" : "no");
  request.ReplyWithSuccess();
}

void ActionHostWhitelist(Request& request) { return reply_list(request, ListHostWhitelist); }

void ActionWhitelistServices(Request& request) { return reply_list(request, GetWhitelistServices); }

void ActionUpdateWhitelistServices(Request& request) {
  if (!PermittedUser(request, PermChangeSettings)) return;
  WhitelistServices services;
  member_array(request.parse_message(), "services").get_to(services);
  // Trimmed before validation, so the checks see the names as the store will hold them.
  for (WhitelistService& s : services) {
    s.uuid = TrimSpace(s.uuid);
    s.name = TrimSpace(s.name);
  }
  ValidateWhitelistServices(services);
  SetWhitelistServices(services);
  request.ReplyWithSuccess();
}

void ActionResourcePlans(Request& request) {
  if (!PermittedUser(request, PermViewResourcePlans)) return;
  std::set<std::string> used;
  // Every plan id referenced by any tenant is collected, so is_used marks a plan still in use.
  for (const Tenant& c : ListTenants()) used.insert(c.resource_plan_id);
  json list = json::array();
  for (const ResourcePlan& p : ListResourcePlans()) {
    list.push_back(json{{"uuid", p.id},
                        {"name", p.name},
                        {"description", p.description},
                        {"diskspace", p.diskspace},
                        {"memory", p.memory},
                        {"cpu", p.cpu},
                        {"is_used", used.contains(p.id)}});
  }
  request.ReplyWithData(list);
}

void ActionUpdateResourcePlans(Request& request) {
  if (!PermittedUser(request, PermUpdateResourcePlans)) return;
  std::vector<ResourcePlan> plans;
  for (const json& item : member_array(request.parse_message(), "items")) {
    // Elements that are neither an object nor null are refused with the wording of the other
    // decode errors.
    if (!item.is_object() && !item.is_null())
      throw NewError("json: cannot unmarshal %s into member \"items\" of type object", item.type_name());
    ResourcePlan p;
    p.id = TrimSpace(member_text(item, "uuid"));
    p.name = TrimSpace(member_text(item, "name"));
    p.description = TrimSpace(member_text(item, "description"));
    p.diskspace = member_number(item, "diskspace");
    p.memory = member_number(item, "memory");
    p.cpu = member_number(item, "cpu");
    plans.push_back(std::move(p));
  }
  // The whole list goes to SetResourcePlans in one call, in the order sent.
  SetResourcePlans(std::move(plans));
  request.ReplyWithSuccess();
}

void RegisterSettingsActions() {
  RegisterConsoleAction("settings", ActionSettings);
  RegisterConsoleAction("set", ActionSet);
  RegisterConsoleAction("host-whitelist", ActionHostWhitelist);
  RegisterConsoleAction("whitelist-services", ActionWhitelistServices);
  RegisterConsoleAction("update-whitelist-services", ActionUpdateWhitelistServices);
  RegisterConsoleAction("resource-plans", ActionResourcePlans);
  RegisterConsoleAction("update-resource-plans", ActionUpdateResourcePlans);
}

}  // namespace vo
