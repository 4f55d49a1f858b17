// The API's DID actions: "did-routes", "update-did-routes" and
// "enable-did-routing". A change is stored first (its own store operation),
// then the SIP proxy's dial plan is rebuilt or cleared; when the rebuild
// fails the stored change stays, no audit record is written and the error is
// the reply.
#include <optional>
#include <string>
#include <vector>

#include "api/access.h"
#include "api/api.h"
#include "api/request.h"
#include "store/did_routes.h"
#include "store/settings.h"
#include "store/settings_keys.h"
#include "tenants/dial_plan.h"
#include "tenants/request_decode.h"

namespace vo {
namespace {

// Both permission arguments are the view permission, so a caller needs it no matter which tenants
// they own. "did-routing" is true only when the stored setting is exactly "1"; an unset or any
// other value reads as false.
void ApiDIDRoutes(ApiRequest& request) {
  ApiAuthorize(ApiToken(request), PermViewDidRouting, PermViewDidRouting);
  nlohmann::json rows = DIDRouteRows(nullptr);
  nlohmann::ordered_json reply;
  reply["status"] = "success";
  reply["did-routing"] = GetSetting(setting::kDidRoutesEnabled) == "1";
  reply["did-routes"] = rows;
  request.Reply(reply);
}

void ApiUpdateDIDRoutes(ApiRequest& request) {
  const nlohmann::json& b = request.body();
  struct Record {
    std::string token;
    std::optional<std::vector<DIDRoute>> routes;
  };
  // Decoding runs before authorization, so a malformed body is refused even with a bad token. An
  // empty "did-routes" array passes as an empty list.
  Record r = ApiDecode([&] {
    Record record{member_text(b, "token", Dialect::Api), std::nullopt};
    const nlohmann::json& list = member_value(b, "did-routes", Dialect::Api);
    if (!list.is_null()) {
      if (!list.is_array()) wrong_member_type(list, "did-routes", "array");
      record.routes = DecodeDIDRoutes(list, "did-routes", Dialect::Api);
    }
    return record;
  });
  ApiCaller caller = ApiAuthorize(r.token, PermUpdateDidRouting, PermUpdateDidRouting);
  // An absent or null "did-routes" leaves routes unset, and it is refused only after the token has
  // passed.
  if (!r.routes) throw NewError("The did-routes is not defined in the request");
  // Validation runs before anything is stored, so a refused list leaves the stored routes as they
  // were.
  ValidateDIDRoutes(*r.routes);
  SetDIDRoutes(*r.routes);
  RebuildDialPlan();
  ApiAudit("api_update_did_routes", caller, request, nullptr);
  request.ReplySuccess();
}

void ApiEnableDIDRouting(ApiRequest& request) {
  const nlohmann::json& b = request.body();
  auto [token, enabled] = ApiDecode([&] {
    std::optional<bool> wanted;
    // A present "did-routing" must be a boolean, read by member_bool. Absent or null leaves the
    // optional empty, which is refused only after authorization.
    if (!member_value(b, "did-routing", Dialect::Api).is_null()) wanted = member_bool(b, "did-routing", Dialect::Api);
    return std::pair{member_text(b, "token", Dialect::Api), wanted};
  });
  ApiCaller caller = ApiAuthorize(token, PermUpdateDidRouting, PermUpdateDidRouting);
  if (!enabled) throw NewError("The did-routing is not defined in the request");
  // The value is stored as "1" or "0", the forms that ApiDIDRoutes compares against.
  SetSetting(setting::kDidRoutesEnabled, *enabled ? "1" : "0");
  RebuildDialPlan();
  // The audit detail records the new state; for example, a request turning routing off records
  // {"status": false}.
  ApiAudit("api_enable_did_routing", caller, request, nlohmann::ordered_json{{"status", *enabled}});
  request.ReplySuccess();
}

}  // namespace

void RegisterApiDIDActions() {
  RegisterApiAction("did-routes", ApiDIDRoutes);
  RegisterApiAction("update-did-routes", ApiUpdateDIDRoutes);
  RegisterApiAction("enable-did-routing", ApiEnableDIDRouting);
}

}  // namespace vo
