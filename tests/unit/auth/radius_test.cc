// The RADIUS packets: the vendor-specific attribute encoding, the hidden
// password and the reply checks, against the example exchange of RFC 2865
// section 7.1 where one exists.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/radius.h"
#include "core/util.h"

namespace vo {
namespace {

// Hex text of raw octets, for comparing binary packets readably.
std::string hex(const std::string& bytes) { return HexEncode(Bytes(bytes.begin(), bytes.end())); }

// A malformed hex text fails the test but still returns whatever was decoded.
std::string unhex(const std::string& text) {
  auto [bytes, error] = HexDecode(text);
  EXPECT_FALSE(error) << text;
  return std::string(bytes.begin(), bytes.end());
}

// The request of the RFC's example: identifier 0 and its request authenticator.
RadiusRequest rfc_request() {
  // Identifier 0 and the request authenticator of the RFC example, which the hidden password and
  // the reply checks both depend on.
  RadiusRequest r;
  r.identifier = 0;
  std::string auth = unhex("0f403f9473978057bd83d5cb98f4227a");
  std::copy(auth.begin(), auth.end(), r.authenticator.begin());
  return r;
}

// The RFC's Access-Accept to that request under the secret "xyzzy5461".
const char* const kRfcAccept =
    "0200002686fe220e7624ba2a1005f6bf9b55e0b2"
    "060600000001"
    "0f0600000000"
    "0e06c0a80103";

TEST(RadiusPacketTest, ThePasswordIsHiddenAsTheRfcExample) {
  // The hidden password is derived from the secret and the request authenticator, so the RFC's
  // values must give the RFC's octets.
  auto [hidden, error] = HideRadiusPassword("arctangent", "xyzzy5461", rfc_request().authenticator);
  ASSERT_FALSE(error);
  EXPECT_EQ(hex(hidden), "0dbe708d93d413ce3196e43f782a0aee");
}

TEST(RadiusPacketTest, PasswordLengths) {
  auto auth = rfc_request().authenticator;
  // The password is padded to a multiple of 16 octets: 0 and 16 octets give one block, 17 gives
  // two, and 128 is the longest allowed.
  EXPECT_EQ(HideRadiusPassword("", "s", auth).first.size(), 16u);
  EXPECT_EQ(HideRadiusPassword(std::string(16, 'p'), "s", auth).first.size(), 16u);
  EXPECT_EQ(HideRadiusPassword(std::string(17, 'p'), "s", auth).first.size(), 32u);
  EXPECT_EQ(HideRadiusPassword(std::string(128, 'p'), "s", auth).first.size(), 128u);
  // One octet over 128 is refused with an error instead of a longer result.
  auto [hidden, error] = HideRadiusPassword(std::string(129, 'p'), "s", auth);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "password too long");
  // Each block is chained to the one before: equal blocks of password hide differently.
  auto [two, e2] = HideRadiusPassword(std::string(32, 'p'), "s", auth);
  // Each block is mixed with the previous hidden block, so two equal 16-octet blocks of 'p' come
  // out different.
  EXPECT_NE(two.substr(0, 16), two.substr(16));
}

TEST(RadiusPacketTest, TheRfcAcceptVerifies) {
  RadiusRequest request = rfc_request();
  std::string accept = unhex(kRfcAccept);
  EXPECT_TRUE(RadiusReplyVerifies(accept, request, "xyzzy5461"));
  // Octets past the packet's length are padding and ignored.
  EXPECT_TRUE(RadiusReplyVerifies(accept + "xx", request, "xyzzy5461"));

  std::string flipped = accept;
  // One bit changed inside the attributes breaks the Response Authenticator, which covers the
  // whole packet.
  flipped[30] = static_cast<char>(flipped[30] ^ 1);
  std::string short_length = accept;
  // A length field past the datagram's end is refused rather than read past the buffer.
  short_length[3] = 0x30;  // longer than the datagram
  std::string bad_attribute = accept;
  // Octet 21 is the length of the first attribute, which starts right after the 20-octet header; a
  // length below 2 makes the attribute list malformed.
  bad_attribute[21] = 1;  // an attribute length below 2
  RadiusRequest other_id = request;
  other_id.identifier = 1;
  EXPECT_FALSE(RadiusReplyVerifies(accept, request, "xyzzy5462"));  // another secret
  // A correctly signed reply to a different identifier is refused.
  EXPECT_FALSE(RadiusReplyVerifies(accept, other_id, "xyzzy5461"));
  EXPECT_FALSE(RadiusReplyVerifies(flipped, request, "xyzzy5461"));
  EXPECT_FALSE(RadiusReplyVerifies(short_length, request, "xyzzy5461"));
  EXPECT_FALSE(RadiusReplyVerifies(bad_attribute, request, "xyzzy5461"));
  // Nineteen octets are one short of the fixed header.
  EXPECT_FALSE(RadiusReplyVerifies(accept.substr(0, 19), request, "xyzzy5461"));
  EXPECT_FALSE(RadiusReplyVerifies("", request, "xyzzy5461"));
}

TEST(RadiusPacketTest, AReplysMessageAuthenticatorIsChecked) {
  // Access-Accepts to the RFC's request with a Message-Authenticator and a
  // Reply-Message, both signed under "xyzzy5461"; in the second the
  // Message-Authenticator is wrong while the Response Authenticator is right.
  const std::string good =
      unhex("0200002dd2d3c789f108e96b7e0e8672dcfa4a82501245b89bf08522897fc1c98576284d959d120768656c6c6f");
  const std::string bad_ma =
      unhex("0200002ddd5541e626d30ad5e44c5e1aa9efc606501244b89bf08522897fc1c98576284d959d120768656c6c6f");
  EXPECT_TRUE(RadiusReplyVerifies(good, rfc_request(), "xyzzy5461"));
  // A right Response Authenticator is not enough: a present but wrong Message-Authenticator fails
  // the reply.
  EXPECT_FALSE(RadiusReplyVerifies(bad_ma, rfc_request(), "xyzzy5461"));
}

TEST(RadiusPacketTest, ARequestCarriesAMessageAuthenticatorFirst) {
  RadiusRequest request = rfc_request();
  // Add returns an empty error on success.
  ASSERT_FALSE(request.Add(radius_attribute::kUserName, "nemo"));
  auto [packet, error] = request.Encode("xyzzy5461");
  ASSERT_FALSE(error);
  // 20 octets of header, 18 for the Message-Authenticator (2 of type and length and 16 of HMAC)
  // and 6 for the user name "nemo".
  ASSERT_EQ(packet.size(), 20u + 18u + 6u);
  EXPECT_EQ(hex(packet.substr(0, 4)), "0100002c");
  // The request authenticator is copied in unchanged; for Access-Request it is random, not
  // computed.
  EXPECT_EQ(hex(packet.substr(4, 16)), "0f403f9473978057bd83d5cb98f4227a");
  // The Message-Authenticator sits before the User-Name even though only the user name was added.
  EXPECT_EQ(hex(packet.substr(20, 2)), "5012");
  EXPECT_EQ(hex(packet.substr(38)), "01066e656d6f");
  // HMAC-MD5 under the secret over the packet with the value zeroed.
  EXPECT_EQ(hex(packet.substr(22, 16)), "a287e72ef53f2a9d242faf8a149df3ed");
}

TEST(RadiusPacketTest, VendorSpecificAttributes) {
  struct Case {
    std::string key, value, attribute_hex, error;
  };
  // 249 octets is the most a vendor attribute without a type holds: an attribute value is at most
  // 253 octets and the vendor number takes 4.
  std::string max_flat(249, 'v');
  // With a type, the limit drops to 247, since the sub-attribute's type and length octets take two
  // more; a typed value of 0 octets is refused.
  for (const Case& c : std::vector<Case>{
           {"9-1", "abc", "0000000901056162 63", ""},
           {"9", "", "00000009", ""},
           {"9", "ab", "000000096162", ""},
           {"9-256", "a", "00000009000361", ""},
           {"64999-1-2", "x", "0000fde7010502 0378", ""},
           {"4294967295", "a", "ffffffff61", ""},
           {"9", max_flat, "00000009" + hex(max_flat), ""},
           {"9", std::string(250, 'v'), "", "value too long"},
           {"9-1", std::string(247, 'v'), "0000000901f9" + hex(std::string(247, 'v')), ""},
           {"9-1", std::string(248, 'v'), "", "value too long"},
           {"9", std::string(254, 'v'), "", "string too long"},
           {"9-1", "", "", "invalid value length"},
           {"9-1-2", std::string(252, 'v'), "", "invalid value length"},
           {"4294967296-1", "a", "", "parsing \"4294967296\": value out of range"},
           {"9-4294967296", "a", "", "parsing \"4294967296\": value out of range"},
       }) {
    RadiusRequest request;
    // A failed append must leave the request without attributes, so a bad key or value never
    // yields a partial attribute.
    Error error = append_vsa(request, c.key, c.value);
    if (!c.error.empty()) {
      ASSERT_TRUE(error) << c.key;
      EXPECT_EQ(error->message(), c.error) << c.key;
      EXPECT_TRUE(request.attributes.empty()) << c.key;
      continue;
    }
    ASSERT_FALSE(error) << c.key << ": " << error->message();
    ASSERT_EQ(request.attributes.size(), 1u);
    EXPECT_EQ(request.attributes[0].first, radius_attribute::kVendorSpecific);
    std::string want = c.attribute_hex;
    // Spaces in the expected hex only group the octets for reading.
    want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
    EXPECT_EQ(hex(request.attributes[0].second), want) << c.key;
  }
}

TEST(RadiusPacketTest, ThePortDefault) {
  // A port is appended only when the text does not already end in a numeric port, so an empty port
  // or "port" as a name gets ":1812" added after it.
  for (auto [given, used] : std::vector<std::pair<std::string, std::string>>{
           {"radius.example", "radius.example:1812"},
           {"127.0.0.1:21812", "127.0.0.1:21812"},
           {"127.0.0.1:", "127.0.0.1::1812"},
           {"[::1]:1645", "[::1]:1645"},
           {"host:port", "host:port:1812"},
       })
    EXPECT_EQ(RadiusServerAddress(given), used) << given;
}

}  // namespace
}  // namespace vo
