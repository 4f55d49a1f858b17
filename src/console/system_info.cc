/*
 * Serves the console's read-only system facts and starts and stops packet captures. Each action
 * checks access first (PermittedUser, Admit or the administration proof) and returns at once on
 * refusal. It then reads from the host objects (fs, lxc, firewall, host_system) or the store and
 * replies with JSON. The registration maps each wire name to its action.
 */
#include "console/system_info.h"

#include <algorithm>
#include <string>
#include <vector>

#include "auth/admin_proof.h"
#include "console/access.h"
#include "core/text.h"
#include "host/firewall.h"
#include "host/fs.h"
#include "host/lxc.h"
#include "host/system.h"
#include "server/request_members.h"
#include "server/sessions.h"
#include "store/app_table.h"
#include "store/events.h"
#include "store/resources.h"
#include "store/settings.h"
#include "store/settings_keys.h"
#include "tenants/host_capacity.h"

namespace vo {

// No access check: any connection gets "pong".
void ActionPing(Request& request) { request.ReplyWithData(json("pong")); }

void ActionVersion(Request& request) {
  if (!Admit(request, request.Authenticated())) return;
  // Trimmed so a trailing newline in the file is not sent.
  request.ReplyWithData(json(TrimSpace(fs->ReadFile(kProductVersionFile))));
}

void ActionApps(Request& request) {
  if (!PermittedUser(request, PermViewApps)) return;
  bool customer_edition = GetSetting(setting::kNorvane) == "yes";
  json apps = json::object();
  for (const auto& [key, app] : app_table) {
    // Only apps whose IsCustomerEditionApp result matches the kNorvane setting being "yes" are
    // listed.
    if (IsCustomerEditionApp(key) != customer_edition) continue;
    apps[key] = json{{"no_max", app.no_max}, {"max_default", app.max_default}, {"force_enable", app.force_enable}};
  }
  request.ReplyWithData(apps);
}

void ActionImages(Request& request) {
  if (!PermittedUser(request, PermViewImages)) return;
  json images = json::object();
  for (const auto& [alias, image] : lxc->Images())
    images[alias] = json{{"description", image.description}, {"version", image.version}};
  request.ReplyWithData(images);
}

void ActionInterfaces(Request& request) {
  if (!PermittedUser(request, PermViewInterfaces)) return;
  json list = json::array();
  for (const IfaceInfo& i : firewall->GetInterfaces())
    list.push_back(json{{"name", i.name}, {"addresses", i.addresses}});
  request.ReplyWithData(list);
}

void ActionEvents(Request& request) {
  User user = ConnectionUser(*request.client());
  // The role decides the scope: PermViewAllEvents lists all events, PermViewOwnEvents only those
  // under the caller's username, and a role with neither is refused.
  bool all = HasPermission(user.role, PermViewAllEvents);
  if (!Admit(request, all || HasPermission(user.role, PermViewOwnEvents))) return;
  int64_t amount = member_integer(request.parse_message(), "amount");
  std::vector<Event> events = all ? ListAllEvents(amount) : ListUserEvents(user.username, amount);
  json list;  // null when there is none
  // The first push_back turns the null into an array.
  for (const Event& e : events) list.push_back(e);
  request.ReplyWithData(list);
}

void ActionStartDump(Request& request) {
  if (!PermittedUser(request, PermPacketCapture)) return;
  request.ReplyWithData(json{{"uuid", host_system->StartDump()}});
}

void ActionStopDump(Request& request) {
  if (!PermittedUser(request, PermPacketCapture)) return;
  std::string id = TrimSpace(member_text(request.parse_message(), "uuid"));
  CaptureDownload download = host_system->StopDumpAndGetURL(id);
  // The download path is kDumpsPrefix joined to the returned path, e.g. "/x.pcap" gives
  // "/dumps/x.pcap".
  request.ReplyWithData(json{{"name", download.name}, {"url", kDumpsPrefix + download.path}});
}

void ActionApiGetAvailableResources(Request& request) {
  json message = request.parse_message();
  // The message is parsed before access here because the proof (nonce and token) is carried inside
  // it.
  if (!Admit(request, CheckAdministrationProof(member_text(message, "nonce"), member_text(message, "token")))) return;
  std::string type = member_text(message, "resource_type");
  ResourcesUtilizationInfo info = GetResourcesUtilizationInfo(ReadHostCapacity);
  // free is allowed minus allocated for the named type. E.g. allowed cpu 8 with 10 allocated gives
  // -2, which is sent as 0.
  double free = 0;
  if (type == "cpu") {
    free = info.allowed.cpu - info.allocated.cpu;
  } else if (type == "mem") {
    free = info.allowed.memory - info.allocated.memory;
  } else if (type == "storage") {
    free = info.allowed.diskspace - info.allocated.diskspace;
  } else {
    throw NewError("invalid resource type: must be cpu, mem, or storage");
  }
  request.ReplyWithData(json(std::max(free, 0.0)));
}

void RegisterSystemInfoActions() {
  RegisterConsoleAction("ping", ActionPing);
  RegisterConsoleAction("version", ActionVersion);
  RegisterConsoleAction("apps", ActionApps);
  RegisterConsoleAction("images", ActionImages);
  RegisterConsoleAction("interfaces", ActionInterfaces);
  RegisterConsoleAction("events", ActionEvents);
  RegisterConsoleAction("start-dump", ActionStartDump);
  RegisterConsoleAction("stop-dump", ActionStopDump);
  RegisterConsoleAction("api_get_available_resources", ActionApiGetAvailableResources);
}

}  // namespace vo
