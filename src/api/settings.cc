// The API's resource and settings actions: "resource-plans",
// "resources-status", "set-overprovision", "images", "set-dflt-image",
// "net-interfaces" and "set-dflt-net-interface". The three that change a
// setting write an audit record (category "CONFIGURATION") once the setting
// is stored.
#include <string>

#include "api/access.h"
#include "api/api.h"
#include "api/request.h"
#include "core/text.h"
#include "core/util.h"
#include "host/firewall.h"
#include "host/lxc.h"
#include "store/resource_plans.h"
#include "store/resources.h"
#include "store/settings.h"
#include "store/settings_keys.h"
#include "tenants/firewall.h"
#include "tenants/host_capacity.h"

namespace vo {
namespace {

nlohmann::ordered_json success() { return nlohmann::ordered_json{{"status", "success"}}; }

// Goes through the to_json overload for HwData, so the server, allocated and allowed figures of
// the status reply all share one form.
nlohmann::ordered_json triple(const HwData& h) {
  nlohmann::ordered_json j;
  to_json(j, h);
  return j;
}

// The choices for a default setting: {"status": "success", `member`: the
// names, "default": the setting's stored value}.
void reply_choices(ApiRequest& request, const char* member, nlohmann::ordered_json names, const char* key) {
  // The "default" is the stored value as it stands; nothing checks that it is among the listed
  // names.
  nlohmann::ordered_json reply = success();
  reply[member] = std::move(names);
  reply["default"] = GetSetting(key);
  request.Reply(reply);
}

void ApiResourcePlans(ApiRequest& request) {
  ApiAuthorize(ApiToken(request), PermViewResourcePlans, PermViewResourcePlans);
  // Starting from an explicit array means an empty plan list replies [] rather than null. Each
  // plan's sizes come from AddSizeMembers.
  nlohmann::ordered_json plans = nlohmann::ordered_json::array();
  for (const ResourcePlan& p : ListResourcePlans()) {
    nlohmann::ordered_json plan;
    plan["id"] = p.id;
    plan["name"] = p.name;
    plan["description"] = p.description;
    AddSizeMembers(plan, p.diskspace, p.memory, p.cpu);
    plans.push_back(std::move(plan));
  }
  nlohmann::ordered_json reply = success();
  reply["resource_plans"] = std::move(plans);
  request.Reply(reply);
}

void ApiResourcesStatus(ApiRequest& request) {
  ApiAuthorize(ApiToken(request), PermViewResourceStatus, PermViewResourceStatus);
  // ReadHostCapacity is handed over as a function, so the host is read inside
  // GetResourcesUtilizationInfo itself.
  ResourcesUtilizationInfo info = GetResourcesUtilizationInfo(ReadHostCapacity);
  nlohmann::ordered_json reply = success();
  reply["server"] = triple(info.server);
  reply["allocated"] = triple(info.allocated);
  reply["allowed"] = triple(info.allowed);
  reply["overprov_cpu"] = info.overprov_cpu;
  reply["overprov_memory"] = info.overprov_memory;
  request.Reply(reply);
}

void ApiSetOverprovision(ApiRequest& request) {
  const nlohmann::json& b = request.body();
  struct Record {
    std::string token;
    double cpu = 0, memory = 0;
  };
  // Both figures are required numbers, read by member_number during decoding; their range is left
  // to UpdateOverprovision.
  auto r = ApiDecode([&] {
    return Record{member_text(b, "token", Dialect::Api), member_number(b, "overprov_cpu", Dialect::Api),
                  member_number(b, "overprov_memory", Dialect::Api)};
  });
  ApiCaller caller = ApiAuthorize(r.token, PermChangeSettings, PermChangeSettings);
  // If UpdateOverprovision raises, neither the audit record nor the success reply is written, and
  // the endpoint replies with the error.
  UpdateOverprovision(r.cpu, r.memory, ReadHostProcessorsAndMemory());
  nlohmann::ordered_json values;
  values["overprovision_cpu"] = r.cpu;
  values["overprovision_memory"] = r.memory;
  // The audit gets the values as sent, nested under "overprovision" with longer names, e.g.
  // {"overprovision": {"overprovision_cpu": 2, "overprovision_memory": 1.5}}.
  ApiAudit("api_set_overprovision", caller, request, nullptr, nlohmann::ordered_json{{"overprovision", values}});
  request.Reply(success());
}

void ApiImages(ApiRequest& request) {
  ApiAuthorize(ApiToken(request), PermViewImages, PermViewImages);
  nlohmann::ordered_json names = nlohmann::ordered_json::array();
  // Only the aliases, the map's keys, are listed; the image values themselves are not read.
  for (const auto& [alias, image] : lxc->Images()) names.push_back(alias);
  return reply_choices(request, "images", std::move(names), setting::kPbxImage);
}

void ApiSetDefaultImage(ApiRequest& request) {
  auto [token, image] = ApiTokenAnd(request, "image", member_text);
  ApiCaller caller = ApiAuthorize(token, PermChangeSettings, PermChangeSettings);
  // Exactly as given: a name with blanks around it is no image's name.
  if (!lxc->Images().contains(image)) throw NewError("Invalid image name");
  // The image name is stored untrimmed, unlike the interface name below.
  SetSetting(setting::kPbxImage, image);
  ApiAudit("api_set_dflt_image", caller, request, nlohmann::ordered_json{{"image", image}});
  request.Reply(success());
}

void ApiNetInterfaces(ApiRequest& request) {
  ApiAuthorize(ApiToken(request), PermViewInterfaces, PermViewInterfaces);
  nlohmann::ordered_json names = nlohmann::ordered_json::array();
  for (const IfaceInfo& i : firewall->GetInterfaces()) names.push_back(i.name);
  return reply_choices(request, "net_interfaces", std::move(names), setting::kInterface);
}

void ApiSetDefaultNetInterface(ApiRequest& request) {
  auto [token, given] = ApiTokenAnd(request, "iface", member_text);
  ApiCaller caller = ApiAuthorize(token, PermChangeSettings, PermChangeSettings);
  // The name is trimmed first, so " eth0 " matches eth0. A name that fails Valid::InterfaceName is
  // refused without listing any interfaces.
  std::string iface = TrimSpace(given);
  bool known = false;
  if (Valid::InterfaceName(iface)) {
    // The loop keeps going after a match; known can only turn true, never back to false.
    for (const IfaceInfo& i : firewall->GetInterfaces()) known = known || i.name == iface;
  }
  if (!known) throw NewError("Invalid interface name");
  // The previous value is read before storing so that the firewall is reapplied only on a real
  // change. Sending the current interface again still stores and audits it, but leaves the
  // firewall alone.
  std::string previous = GetSetting(setting::kInterface);
  SetSetting(setting::kInterface, iface);
  ApiAudit("api_set_dflt_net_interface", caller, request, nlohmann::ordered_json{{"iface", iface}});
  // The NAT rules move to the new interface.
  if (iface != previous) ApplyFirewall();
  request.Reply(success());
}

}  // namespace

void RegisterApiSettingsActions() {
  RegisterApiAction("resource-plans", ApiResourcePlans);
  RegisterApiAction("resources-status", ApiResourcesStatus);
  RegisterApiAction("set-overprovision", ApiSetOverprovision);
  RegisterApiAction("images", ApiImages);
  RegisterApiAction("set-dflt-image", ApiSetDefaultImage);
  RegisterApiAction("net-interfaces", ApiNetInterfaces);
  RegisterApiAction("set-dflt-net-interface", ApiSetDefaultNetInterface);
}

}  // namespace vo
