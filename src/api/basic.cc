// "version", "authenticate", "status", "apps", and the installation of the
// whole API.
#include <string>

#include "api/access.h"
#include "api/api.h"
#include "api/request.h"
#include "auth/login.h"
#include "auth/login_throttle.h"
#include "core/text.h"
#include "server/hub.h"
#include "store/app_table.h"
#include "store/settings.h"
#include "store/settings_keys.h"
#include "tenants/tasks.h"

namespace vo {
namespace {

// The number "version" answers with; that action needs no token.
constexpr int kApiVersion = 2;

void ApiVersion(ApiRequest& request) { request.Reply(nlohmann::ordered_json{{"apiversion", kApiVersion}}); }

struct AuthenticateRecord {
  std::string username, password, key;
};

void ApiAuthenticate(ApiRequest& request) {
  const nlohmann::json& b = request.body();
  auto r = ApiDecode([&] {
    return AuthenticateRecord{member_text(b, "username", Dialect::Api), member_text(b, "password", Dialect::Api),
                              member_text(b, "key", Dialect::Api)};
  });
  // When a key is given, username and password go unchecked and the key login is used instead.
  std::string key = TrimSpace(r.key);
  std::string username = TrimSpace(r.username);
  if (key.empty()) {
    if (username.empty()) throw NewError("Username empty");
    if (TrimSpace(r.password).empty()) throw NewError("Password empty");
  }
  // The lambda captures copies, because it may run on the connection's timer after this call has
  // returned; it replies through the request it is handed.
  auto attempt = [key, username, password = r.password](ApiRequest& turn) {
    std::optional<Session> session =
        !key.empty() ? LoginUserByKey(key, turn.RemoteAddress()) : LoginUser(username, password, turn.RemoteAddress());
    if (!session) {
      // Every failed login, by key or by password, counts against the address.
      login_throttle().Failed(turn.RemoteAddress());
      throw NewError("Authentication failed.");
    }
    nlohmann::ordered_json reply;
    reply["status"] = "success";
    reply["token"] = session->id;
    turn.Reply(reply);
  };
  // An address that failed too often waits its turn on the connection's timer.
  if (auto wait = login_throttle().Turn(request.RemoteAddress()); wait.count() > 0) {
    request.Later(wait, attempt);
    return;
  }
  attempt(request);
}

void ApiStatus(ApiRequest& request) {
  auto [token, task_id] = ApiTokenAnd(request, "task_id", member_integer);
  // Any valid token may ask about any task, even one whose user is gone; a
  // tenant's own key only about the tasks on its own tenant.
  Session session = ApiSession(token);
  // A session with a tenant_id may only ask about tasks on that tenant; any other session may ask
  // about any task.
  if (!session.tenant_id.empty() && tasks.TenantOf(task_id) != session.tenant_id) throw NewError("Permission denied");
  auto [state, message] = tasks.Status(task_id);
  nlohmann::ordered_json reply;
  reply["status"] = state;
  // Only a failed task carries its message.
  if (state == task_state_word(TaskState::Failed)) reply["message"] = message;
  request.Reply(reply);
}

void ApiApps(ApiRequest& request) {
  ApiAuthorize(ApiToken(request), PermViewApps, PermViewApps);
  // Only the apps of the current edition are listed, and "extensions" never is.
  bool customer_edition = GetSetting(setting::kNorvane) == "yes";
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (const auto& [key, app] : app_table) {
    if (key == "extensions" || IsCustomerEditionApp(key) != customer_edition) continue;
    keys.push_back(key);
  }
  nlohmann::ordered_json reply;
  reply["status"] = "success";
  reply["apps"] = keys;
  request.Reply(reply);
}

}  // namespace

void RegisterApiBasicActions() {
  RegisterApiAction("version", ApiVersion);
  RegisterApiAction("authenticate", ApiAuthenticate);
  RegisterApiAction("status", ApiStatus);
  RegisterApiAction("apps", ApiApps);
}

// Every action is registered before the handler is set, so the endpoint never sees a partial
// table.
void InstallApi(TenantOperations& operations) {
  RegisterApiBasicActions();
  RegisterApiTenantActions(operations);
  RegisterApiSettingsActions();
  RegisterApiDIDActions();
  SetApiHandler(HandleApiRequest);
}

}  // namespace vo
