/*
 * Reads and writes rows of the settings table for the login methods and the OpenID Connect client.
 * The lowercase readers run inside a caller's transaction, so they can join a larger store
 * operation. GetAuthSettings and both setters open their own operation with db->begin, so all of a
 * setter's updates are applied together.
 */
#include "auth/auth_settings.h"

#include "store/settings_keys.h"

namespace vo {
namespace {

// This only updates and never inserts: a name without a row changes nothing and raises nothing
// here.
void update_setting(Tx& tx, const char* name, const Arg& value) {
  exec(tx, "update settings set value = ? where name = ?", {value, name});
}

}  // namespace

std::map<std::string, std::string> auth_settings(Tx& tx) {
  std::map<std::string, std::string> rows;
  // The callback fills the map by name, so the result holds only names that have rows, and a name
  // without a row is simply absent.
  query(tx, "select name, value from settings where name in (?, ?, ?)",
        {setting::kAuthFirstMethod, setting::kAuthSecondMethod, setting::kAuthThirdMethod},
        [&](std::string name, std::string value) { rows[name] = value; });
  return rows;
}

std::map<std::string, std::string> oidc_settings(Tx& tx) {
  std::map<std::string, std::string> rows;
  query(tx, "select name, value from settings where name in (?, ?, ?, ?)",
        {setting::kOidcConfigEndpoint, setting::kOidcClientId, setting::kOidcClientSecret, setting::kOidcRedirectUrl},
        [&](std::string name, std::string value) { rows[name] = value; });
  return rows;
}

std::map<std::string, std::string> GetAuthSettings() {
  std::map<std::string, std::string> rows;
  db->begin([&](Tx& tx) { rows = auth_settings(tx); });
  return rows;
}

void SetAuthSettings(const AuthSettings& settings) {
  // All three updates run inside the one db->begin callback, so they belong to the same store
  // operation.
  db->begin([&](Tx& tx) {
    update_setting(tx, setting::kAuthFirstMethod, settings.first_method);
    update_setting(tx, setting::kAuthSecondMethod, settings.second_method);
    update_setting(tx, setting::kAuthThirdMethod, settings.third_method);
  });
}

void SetOidcSettings(const OidcSettings& settings) {
  db->begin([&](Tx& tx) {
    update_setting(tx, setting::kOidcConfigEndpoint, settings.config_endpoint);
    update_setting(tx, setting::kOidcClientId, settings.client_id);
    if (!settings.client_secret.empty()) update_setting(tx, setting::kOidcClientSecret, Secret(settings.client_secret));
    update_setting(tx, setting::kOidcRedirectUrl, settings.redirect_url);
  });
}

}  // namespace vo
