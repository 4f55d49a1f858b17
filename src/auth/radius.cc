/*
 * Builds, sends and checks RADIUS Access-Requests for login. A request from
 * `RadiusRequest::Access` gets its attributes through `Add`: the user name, then the hidden
 * password or the CHAP pair, then the server's vendor attributes from `append_vsas`. `Encode`
 * signs it last with its Message-Authenticator, and `radius_exchange` hands the packet to the
 * `radius` transport with `RadiusReplyVerifies` as the reply filter. `radius_auth` picks CHAP, PAP
 * or both by the server's setting, and `attempt` turns whatever the random source or the digests
 * raise into the returned error.
 */
#include "auth/radius.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>

#include "core/util.h"

namespace vo {
namespace {

// The code, the identifier, two length bytes and the 16-byte authenticator make the 20-byte
// header. A value holds at most 253 bytes because its length byte also counts the two header bytes
// (253 + 2 = 255), and 249 leaves room for a 4-byte vendor number inside such a value.
constexpr size_t kHeaderSize = 20;
constexpr size_t kMaxPacketSize = 4096;
constexpr size_t kMaxAttributeValue = 253;
constexpr size_t kMaxVendorData = 249;
constexpr size_t kMaxPassword = 128;
constexpr size_t kAuthenticatorOffset = 4;
constexpr size_t kAuthenticatorSize = 16;

using Digest = std::array<uint8_t, 16>;

// Raises instead of returning an error, so its callers run under `attempt`; a digest of other than
// 16 bytes also counts as a failure.
Digest md5(std::string_view data) {
  Digest out{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_md5(), nullptr) != 1 || size != out.size())
    throw NewError("md5 failed");
  return out;
}

Digest hmac_md5(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int size = 0;
  if (!HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out.data(), &size) ||
      size != out.size())
    throw NewError("hmac-md5 failed");
  return out;
}

std::string_view bytes_of(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

// Takes time that depends only on the length; texts of different lengths are unequal without
// either being read.
bool same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

uint16_t be16(std::string_view data, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(data[at]) << 8) | static_cast<uint8_t>(data[at + 1]));
}

// A decimal number of at most 32 bits, as the key's parts are.
std::pair<uint32_t, Error> parse_number(std::string_view text) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return {0, NewError("parsing %q: value out of range", text)};
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    return {0, NewError("parsing %q: invalid syntax", text)};
  return {value, std::nullopt};
}

// Keeps empty parts: "9--1" gives "9", "" and "1", and the empty part then fails the number
// parser.
std::vector<std::string_view> split_key(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t dash; (dash = key.find('-', start)) != std::string_view::npos; start = dash + 1)
    parts.push_back(key.substr(start, dash - start));
  parts.push_back(key.substr(start));
  return parts;
}

std::string random_text(size_t n) {
  Bytes b = Util::RandomBytes(n);
  return std::string(b.begin(), b.end());
}

// Runs an attempt; what it raises (the random source, the digests) is its error.
template <class F>
std::pair<bool, Error> attempt(F&& f) {
  try {
    return f();
  } catch (const WrappedError& e) {
    return {false, e};
  } catch (const std::exception& e) {
    return {false, NewError("%s", e.what())};
  }
}

}  // namespace

ExchangeLimits RadiusExchangeLimits() { return ExchangeLimits{}; }

RadiusRequest RadiusRequest::Access() {
  RadiusRequest r;
  // One 17-byte random draw: the first byte becomes the identifier and the other 16 the request
  // authenticator.
  Bytes random = Util::RandomBytes(1 + r.authenticator.size());
  r.identifier = random[0];
  std::copy(random.begin() + 1, random.end(), r.authenticator.begin());
  return r;
}

Error RadiusRequest::Add(uint8_t type, std::string_view value) {
  if (value.size() > kMaxAttributeValue) return NewError("string too long");
  attributes.emplace_back(type, std::string(value));
  return std::nullopt;
}

std::pair<std::string, Error> RadiusRequest::Encode(std::string_view secret) const {
  std::string packet(kHeaderSize, '\0');
  packet[0] = static_cast<char>(code);
  packet[1] = static_cast<char>(identifier);
  std::copy(authenticator.begin(), authenticator.end(), packet.begin() + kAuthenticatorOffset);
  // The Message-Authenticator always goes first, so its value starts at offset 22; it stays zero
  // while the HMAC is taken, because the HMAC covers it zeroed.
  const size_t ma_value = packet.size() + 2;
  packet += static_cast<char>(radius_attribute::kMessageAuthenticator);
  packet += static_cast<char>(2 + kAuthenticatorSize);
  packet.append(kAuthenticatorSize, '\0');
  for (const auto& [type, value] : attributes) {
    packet += static_cast<char>(type);
    packet += static_cast<char>(value.size() + 2);
    packet += value;
  }
  if (packet.size() > kMaxPacketSize) return {"", NewError("packet too long")};
  // The length is written before the HMAC because the HMAC covers it. With one User-Name "bob",
  // the packet is 20 + 18 + 5 = 43 bytes, so bytes 2 and 3 are 0 and 43.
  packet[2] = static_cast<char>(packet.size() >> 8);
  packet[3] = static_cast<char>(packet.size() & 0xff);
  Digest mac = hmac_md5(secret, packet);
  std::copy(mac.begin(), mac.end(), packet.begin() + static_cast<std::ptrdiff_t>(ma_value));
  return {packet, std::nullopt};
}

std::pair<std::string, Error> HideRadiusPassword(std::string_view password, std::string_view secret,
                                                 const std::array<uint8_t, 16>& authenticator) {
  if (password.size() > kMaxPassword) return {"", NewError("password too long")};
  std::string padded(password);
  // Rounds up to whole 16-byte blocks, with at least one: 0 or 16 bytes give 16, 17 gives 32, and
  // 128 stays 128.
  padded.resize(std::max<size_t>(16, (padded.size() + 15) / 16 * 16), '\0');
  std::string previous(reinterpret_cast<const char*>(authenticator.data()), authenticator.size());
  std::string hidden;
  for (size_t at = 0; at < padded.size(); at += 16) {
    // The first block is masked with MD5(secret + request authenticator), and each later one with
    // MD5(secret + the previous hidden block).
    Digest b = md5(std::string(secret) + previous);
    std::string block(16, '\0');
    for (size_t i = 0; i < 16; ++i) block[i] = static_cast<char>(padded[at + i] ^ static_cast<char>(b[i]));
    hidden += block;
    previous = block;
  }
  return {hidden, std::nullopt};
}

bool RadiusReplyVerifies(std::string_view reply, const RadiusRequest& request, std::string_view secret) {
  if (reply.size() < kHeaderSize) return false;
  const size_t length = be16(reply, 2);
  // The length field decides what is read: it must cover the header, stay within 4096 and not
  // exceed what arrived.
  if (length < kHeaderSize || length > kMaxPacketSize || length > reply.size()) return false;
  std::string_view packet = reply.substr(0, length);  // octets past the length are padding
  if (static_cast<uint8_t>(packet[1]) != request.identifier) return false;
  std::string_view request_authenticator(reinterpret_cast<const char*>(request.authenticator.data()),
                                         request.authenticator.size());

  size_t message_authenticator = 0;  // offset of its value, 0 when absent
  // Each attribute needs two header bytes and a length of at least 2 that fits what remains; a
  // malformed attribute or a second Message-Authenticator refuses the reply. Offset 0 can mark
  // absence because no value starts before 22.
  for (size_t at = kHeaderSize; at < length;) {
    if (length - at < 2) return false;
    const size_t size = static_cast<uint8_t>(packet[at + 1]);
    if (size < 2 || size > length - at) return false;
    if (static_cast<uint8_t>(packet[at]) == radius_attribute::kMessageAuthenticator) {
      if (size != 2 + kAuthenticatorSize || message_authenticator != 0) return false;
      message_authenticator = at + 2;
    }
    at += size;
  }

  std::string signed_part(packet);
  // The Response Authenticator is MD5 over the reply with the request's authenticator in its
  // place, followed by the secret.
  signed_part.replace(kAuthenticatorOffset, kAuthenticatorSize, request_authenticator);
  Digest expected = md5(signed_part + std::string(secret));
  if (!same(bytes_of(expected), packet.substr(kAuthenticatorOffset, kAuthenticatorSize))) return false;
  if (message_authenticator == 0) return true;
  // The reply's HMAC is taken with the request authenticator still in place and the
  // Message-Authenticator value zeroed, so this step must reuse the copy made above.
  signed_part.replace(message_authenticator, kAuthenticatorSize, kAuthenticatorSize, '\0');
  return same(bytes_of(hmac_md5(secret, signed_part)), packet.substr(message_authenticator, kAuthenticatorSize));
}

std::string RadiusServerAddress(const std::string& address) {
  size_t colon = address.rfind(':');
  bool has_port = colon != std::string::npos && colon + 1 < address.size() &&
                  address.find_first_not_of("0123456789", colon + 1) == std::string::npos;
  return has_port ? address : address + ":" + kRadiusDefaultPort;
}

Error append_vsa(RadiusRequest& request, const std::string& key, const std::string& value) {
  std::vector<std::string_view> parts = split_key(key);
  auto [vendor, vendor_error] = parse_number(parts[0]);
  if (vendor_error) return vendor_error;
  if (value.size() > kMaxAttributeValue) return NewError("string too long");
  std::string data = value;
  // Wraps from the last type inward: key "9-1-2" with value "x" gives 2,3,"x" and then
  // 1,5,2,3,"x". With a key of only a vendor number, the loop does not run and the value follows
  // that number unwrapped.
  for (size_t k = parts.size() - 1; k >= 1; --k) {
    auto [type, type_error] = parse_number(parts[k]);
    if (type_error) return type_error;
    if (data.empty() || data.size() > kMaxAttributeValue) return NewError("invalid value length");
    // A type number over 255 keeps only its low byte: 300 gives 44.
    std::string header{static_cast<char>(type % 256), static_cast<char>(data.size() + 2)};
    data = header + data;
  }
  if (data.size() > kMaxVendorData) return NewError("value too long");
  // Vendor 9 gives the bytes 0,0,0,9 in front of the nested data.
  std::string attribute{static_cast<char>(vendor >> 24), static_cast<char>((vendor >> 16) & 0xff),
                        static_cast<char>((vendor >> 8) & 0xff), static_cast<char>(vendor & 0xff)};
  return request.Add(radius_attribute::kVendorSpecific, attribute + data);
}

Error append_vsas(RadiusRequest& request, const RadiusServer& server) {
  for (const auto& [key, value] : server.vsas) {
    if (Error e = append_vsa(request, key, value)) return e;
  }
  return std::nullopt;
}

std::pair<bool, Error> radius_exchange(const RadiusRequest& request, const RadiusServer& server) {
  if (!radius) return {false, NewError("no RADIUS transport")};
  auto [packet, encode_error] = request.Encode(server.shared_secret);
  if (encode_error) return {false, encode_error};
  // The transport gets the verifier, so it drops replies that fail the check and goes on waiting.
  auto [reply, error] = radius->Exchange(
      RadiusServerAddress(server.address), packet, RadiusExchangeLimits(),
      [&](std::string_view datagram) { return RadiusReplyVerifies(datagram, request, server.shared_secret); });
  if (error) return {false, error};
  // Only the reply's code decides the result: any code other than Access-Accept is false without
  // error.
  return {static_cast<uint8_t>(reply[0]) == radius_code::kAccessAccept, std::nullopt};
}

std::pair<bool, Error> radius_plain_auth(const RadiusServer& server, const std::string& username,
                                         const std::string& password) {
  return attempt([&]() -> std::pair<bool, Error> {
    // The request is made first because its authenticator masks the password; the hidden value is
    // at most 128 bytes, within `Add`'s limit.
    RadiusRequest request = RadiusRequest::Access();
    if (Error e = request.Add(radius_attribute::kUserName, username)) return {false, e};
    auto [hidden, hide_error] = HideRadiusPassword(password, server.shared_secret, request.authenticator);
    if (hide_error) return {false, hide_error};
    if (Error e = request.Add(radius_attribute::kUserPassword, hidden)) return {false, e};
    if (Error e = append_vsas(request, server)) return {false, e};
    return radius_exchange(request, server);
  });
}

std::pair<bool, Error> radius_chap_auth(const RadiusServer& server, const std::string& username,
                                        const std::string& password) {
  return attempt([&]() -> std::pair<bool, Error> {
    // The identifier and the challenge are drawn anew for each attempt. The response is
    // MD5(identifier + password + challenge), sent as a 17-byte CHAP-Password with the identifier
    // in front, while the challenge travels in its own attribute.
    std::string chap_id = random_text(1);
    std::string challenge = random_text(16);
    Digest response = md5(chap_id + password + challenge);
    RadiusRequest request = RadiusRequest::Access();
    if (Error e = request.Add(radius_attribute::kUserName, username)) return {false, e};
    if (Error e = request.Add(radius_attribute::kChapPassword, chap_id + std::string(bytes_of(response))))
      return {false, e};
    if (Error e = request.Add(radius_attribute::kChapChallenge, challenge)) return {false, e};
    if (Error e = append_vsas(request, server)) return {false, e};
    return radius_exchange(request, server);
  });
}

std::pair<bool, Error> radius_auto_auth(const RadiusServer& server, const std::string& username,
                                        const std::string& password) {
  // Each try builds its own request, so a PAP try after a refused CHAP try has a fresh identifier
  // and authenticator; the errors of both tries are dropped.
  if (auto [accepted, error] = radius_chap_auth(server, username, password); accepted && !error) return {true, {}};
  if (auto [accepted, error] = radius_plain_auth(server, username, password); accepted && !error) return {true, {}};
  return {false, std::nullopt};
}

std::pair<bool, Error> radius_auth(const RadiusServer& server, const std::string& username,
                                   const std::string& password) {
  // Compared exactly, case included, so "CHAP" falls through to auto.
  if (server.authentication == "chap") return radius_chap_auth(server, username, password);
  if (server.authentication == "plain") return radius_plain_auth(server, username, password);
  return radius_auto_auth(server, username, password);
}

}  // namespace vo
