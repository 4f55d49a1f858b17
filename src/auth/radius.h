// The RADIUS client (RFC 2865) behind the "radius" login method: Access-Request
// packets with PAP (the password hidden under the shared secret) or CHAP, the
// configured vendor-specific attributes, and the exchange with one server.
//
// Every request carries a Message-Authenticator (RFC 3579, HMAC-MD5 under the
// shared secret). A reply is taken only when it parses, its identifier is the
// request's, its Response Authenticator verifies under the shared secret and,
// when it carries a Message-Authenticator, that verifies too; anything else is
// dropped and counted (ten dropped replies end the attempt). The exchange
// itself goes through the process-wide `Radius` transport and holds no lock:
// callers must not run it inside a store operation.
//
// Nothing here logs; no error text holds the password or the shared secret.
//
// Thread-safe: yes (no state of its own).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "host/radius.h"
#include "store/records.h"

namespace vo {

namespace radius_code {
inline constexpr uint8_t kAccessRequest = 1;
inline constexpr uint8_t kAccessAccept = 2;
}  // namespace radius_code

namespace radius_attribute {
inline constexpr uint8_t kUserName = 1;
inline constexpr uint8_t kUserPassword = 2;
inline constexpr uint8_t kChapPassword = 3;
inline constexpr uint8_t kVendorSpecific = 26;
inline constexpr uint8_t kChapChallenge = 60;
inline constexpr uint8_t kMessageAuthenticator = 80;
}  // namespace radius_attribute

// The port used when a server's address names none.
inline constexpr const char* kRadiusDefaultPort = "1812";

// The timing of every exchange: 5 s in all, a resend every second, ten
// refused replies.
ExchangeLimits RadiusExchangeLimits();

// One request under construction.
struct RadiusRequest {
  uint8_t code = radius_code::kAccessRequest;
  uint8_t identifier = 0;
  std::array<uint8_t, 16> authenticator{};
  std::vector<std::pair<uint8_t, std::string>> attributes;  // in sending order

  // An Access-Request with a random identifier and request authenticator;
  // raises the random source's error.
  static RadiusRequest Access();
  // Appends one attribute; error "string too long" for a value over 253 bytes.
  Error Add(uint8_t type, std::string_view value);
  // The packet: a Message-Authenticator first, then the attributes in order.
  // Error "packet too long" past 4096 bytes.
  std::pair<std::string, Error> Encode(std::string_view secret) const;
};

// The User-Password value of RFC 2865 section 5.2: the password padded with
// zeros to a multiple of 16 bytes (16 for the empty password) and hidden under
// the secret and the request authenticator. Error "password too long" past
// 128 bytes.
std::pair<std::string, Error> HideRadiusPassword(std::string_view password, std::string_view secret,
                                                 const std::array<uint8_t, 16>& authenticator);

// Whether `reply` answers `request` under `secret` (see the top of the file).
bool RadiusReplyVerifies(std::string_view reply, const RadiusRequest& request, std::string_view secret);

// The address with ":1812" appended unless it ends in ":" and digits.
std::string RadiusServerAddress(const std::string& address);

// Adds the vendor-specific attribute of a key "V-T1-...-Tn" and a value: the
// vendor number V (4 bytes, network order) followed by the value nested in one
// (type, length) header per type number, the last type innermost. Errors: the
// number parser's, "string too long" (value over 253 bytes), "invalid value
// length" (an empty or over-long value below a type), "value too long" (over
// 249 bytes after the vendor number).
Error append_vsa(RadiusRequest& request, const std::string& key, const std::string& value);
// Every attribute of the server with `append_vsa`; the first error ends it.
Error append_vsas(RadiusRequest& request, const RadiusServer& server);

// Sends the request to the server and waits for its reply: (accepted, error).
// An Access-Accept is accepted; any other code is rejected without error; a
// timeout, a transport failure or ten refused replies is the error.
std::pair<bool, Error> radius_exchange(const RadiusRequest& request, const RadiusServer& server);

// One attempt with PAP / with CHAP: (accepted, error).
std::pair<bool, Error> radius_plain_auth(const RadiusServer& server, const std::string& username,
                                         const std::string& password);
std::pair<bool, Error> radius_chap_auth(const RadiusServer& server, const std::string& username,
                                        const std::string& password);
// CHAP, then PAP; accepted when one of them was accepted; never an error.
std::pair<bool, Error> radius_auto_auth(const RadiusServer& server, const std::string& username,
                                        const std::string& password);
// By the server's authentication: "chap", "plain", anything else auto.
std::pair<bool, Error> radius_auth(const RadiusServer& server, const std::string& username,
                                   const std::string& password);

}  // namespace vo
