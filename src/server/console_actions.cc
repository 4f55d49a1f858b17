// The console action table: the 57 actions of the console protocol. The rows
// are filled at start-up by the layers that implement the actions; a row left
// empty answers "Unhandled request" like an unknown action.
#include <map>
#include <string>

#include "server/request.h"
#include "server/unlisted_actions.h"

namespace vo {
namespace {

std::map<std::string, ConsoleAction, std::less<>>& console_actions() {
  static auto* table = new std::map<std::string, ConsoleAction, std::less<>>();
  return *table;
}

}  // namespace

const std::vector<std::string_view>& console_action_names() {
  static const std::vector<std::string_view> names = {
      "api_get_available_resources",
      "apps",
      "api_keys_list",
      "api_key_add",
      "api_key_del",
      "auth-settings",
      "authenticate",
      "authenticate-oidc",
      "cancel",
      "check-strength",
      "confirm-changes",
      "container",
      "container-did-routing",
      "containers",
      "create-container",
      "create-reseller",
      "did-routing",
      "events",
      "export-did-routing",
      "host-whitelist",
      "images",
      "import-did-routing",
      "interfaces",
      "logout",
      "oidc-endpoints",
      "oidc-settings",
      "ping",
      "profile",
      "radius-servers",
      "remove-container",
      "remove-reseller",
      "reseller",
      "resellers",
      "reset-password",
      "reset-tenant-password",
      "resource-plans",
      "search",
      "set",
      "settings",
      "start-container",
      "start-containers",
      "start-dump",
      "stop-container",
      "stop-containers",
      "stop-dump",
      "update-auth",
      "update-container",
      "update-did-routing",
      "update-profile",
      "update-radius-servers",
      "update-reseller",
      "update-resource-plans",
      "update-settings",
      "update-whitelist-services",
      "upgrade-containers",
      "version",
      "whitelist-services",
  };
  return names;
}

void RegisterConsoleAction(std::string_view name, ConsoleAction action) {
  bool known = false;
  for (auto n : console_action_names()) known = known || n == name;
  if (!known) throw NewError("no console action named \"%s\"", name);
  console_actions()[std::string(name)] = std::move(action);
}

// Actions outside the protocol, registered only by programs other than the
// server (the benchmarks); empty in the server.
namespace {
std::map<std::string, ConsoleAction, std::less<>>& unlisted_actions() {
  static auto* actions = new std::map<std::string, ConsoleAction, std::less<>>();
  return *actions;
}
}  // namespace

void RegisterUnlistedConsoleAction(std::string_view name, ConsoleAction action) {
  unlisted_actions()[std::string(name)] = std::move(action);
}

const ConsoleAction* FindConsoleAction(std::string_view name) {
  for (auto* table : {&console_actions(), &unlisted_actions()}) {
    auto it = table->find(name);
    if (it != table->end() && it->second) return &it->second;
  }
  return nullptr;
}

void ClearConsoleActions() {
  console_actions().clear();
  unlisted_actions().clear();
}

}  // namespace vo
