// Every settings key the system uses, with its default and meaning. The values
// live in the table `settings` and are read and written through the accessors
// of store/settings.h; a key without a row reads as the empty text.
//
// Thread-safe: constants only.
#pragma once

#include <array>

namespace vo::setting {

// The number of the next schema patch to run: "100" when the database is
// created, "115" once every patch has run.
inline constexpr const char* kVersion = "version";
// Percentages of the host's processors and memory that tenants may reserve
// together; "100.0" when the database is created. Their writers refuse
// negative values and values that leave the allocated tenants without room;
// tenant creation and change refuse a value of zero or less, or no number.
inline constexpr const char* kCpuOverprovision = "cpu_overprovision";
inline constexpr const char* kMemoryOverprovision = "memory_overprovision";
// Idle minutes of a session, read once at start; "30".
inline constexpr const char* kSessionTimeout = "session_timeout";
// The host's external network interface, written into the NAT rules; tenant
// creation and change refuse to run while it is empty. No default.
inline constexpr const char* kInterface = "interface";
// The default tenant image. No default.
inline constexpr const char* kPbxImage = "pbx_image";
// DID routing is on exactly when the value is "1"; written as a boolean.
inline constexpr const char* kDidRoutesEnabled = "did_routes_enabled";
// "yes" or "no": whether the host-whitelist notice was dismissed.
inline constexpr const char* kSystemWhitelistNotificationDismissed = "system_whitelist_notification_dismissed";
// "yes" selects the customer edition's add-on keys; nothing writes it.
inline constexpr const char* kNorvane = "norvane";
// The login methods in order ("local", "radius", "oidc" or empty).
inline constexpr const char* kAuthFirstMethod = "auth_first_method";
inline constexpr const char* kAuthSecondMethod = "auth_second_method";
inline constexpr const char* kAuthThirdMethod = "auth_third_method";
// The OpenID Connect client; the client secret never reaches a console or a log.
inline constexpr const char* kOidcConfigEndpoint = "oidc_config_endpoint";
inline constexpr const char* kOidcClientId = "oidc_client_id";
inline constexpr const char* kOidcClientSecret = "oidc_client_secret";
inline constexpr const char* kOidcRedirectUrl = "oidc_redirect_url";
// An OpenID Connect login option; "no".
inline constexpr const char* kKcloakAuthz = "kcloak_authz";
// The second host domain, read once at start; empty.
inline constexpr const char* kFqdn2 = "fqdn2";

// Every key above, in this order.
inline constexpr std::array<const char*, 18> kAll = {
    kVersion,
    kCpuOverprovision,
    kMemoryOverprovision,
    kSessionTimeout,
    kInterface,
    kPbxImage,
    kDidRoutesEnabled,
    kSystemWhitelistNotificationDismissed,
    kNorvane,
    kAuthFirstMethod,
    kAuthSecondMethod,
    kAuthThirdMethod,
    kOidcConfigEndpoint,
    kOidcClientId,
    kOidcClientSecret,
    kOidcRedirectUrl,
    kKcloakAuthz,
    kFqdn2,
};

}  // namespace vo::setting
