// The settings of the login methods and of the OpenID Connect client, read and
// written as the login actions see them.
//
// Thread-safe: yes (store operations).
#pragma once

#include <map>
#include <string>

#include "store/db.h"

namespace vo {

// The three method names as a request sends them.
struct AuthSettings {
  std::string first_method;
  std::string second_method;
  std::string third_method;
};

// The OpenID Connect client settings as a request sends them.
struct OidcSettings {
  std::string config_endpoint;
  std::string client_id;
  std::string client_secret;
  std::string redirect_url;
};

// The stored rows of "auth_first_method", "auth_second_method" and
// "auth_third_method" (a setting without a row is absent).
std::map<std::string, std::string> auth_settings(Tx& tx);
std::map<std::string, std::string> GetAuthSettings();
// The stored rows of "oidc_config_endpoint", "oidc_client_id",
// "oidc_client_secret" and "oidc_redirect_url" (the secret included).
std::map<std::string, std::string> oidc_settings(Tx& tx);
// Updates the existing rows of the three method settings to the values as
// received (no check; a missing row stays missing).
void SetAuthSettings(const AuthSettings& settings);
// Updates the existing rows "oidc_config_endpoint", "oidc_client_id",
// "oidc_client_secret" and "oidc_redirect_url"; an empty client secret keeps
// the stored one. The secret is bound masked.
void SetOidcSettings(const OidcSettings& settings);

}  // namespace vo
