// Reading a token's claims, and checking it against the provider's keys,
// issuer, audience and expiry.
#include "auth/jwt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "token_maker.h"

namespace vo {
namespace {

using nlohmann::json;
using testing::KeySet;
using testing::MakeJwt;
using testing::Segment;
using testing::TestKey;

// Unpadded text decodes; padding, "+", "/", a newline, or a length that leaves one spare character
// is refused with the offset of the first bad byte, so "YWJjZ" fails at byte 4.
TEST(Base64Url, DecodesWithoutPaddingAndRefusesPaddingAndForeignBytes) {
  struct Case {
    std::string text;
    std::string decoded;  // when it decodes
    std::string error;    // otherwise
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"YQ", "a", ""},
      {"YWI", "ab", ""},
      {"YWJj", "abc", ""},
      {"-_8", "\xfb\xff", ""},
      {"YQ==", "", "illegal base64 data at input byte 2"},
      {"YWJjZ", "", "illegal base64 data at input byte 4"},
      {"YW+j", "", "illegal base64 data at input byte 2"},
      {"YW/j", "", "illegal base64 data at input byte 2"},
      {"YW\nj", "", "illegal base64 data at input byte 2"},
  };
  for (const Case& c : cases) {
    auto [bytes, error] = Base64UrlDecode(c.text);
    if (c.error.empty()) {
      EXPECT_FALSE(error) << c.text << ": " << ToText(error);
      EXPECT_EQ(bytes, c.decoded) << c.text;
    } else {
      ASSERT_TRUE(error) << c.text;
      EXPECT_EQ(error->message(), c.error) << c.text;
    }
  }
  std::string all;
  // Every byte value survives an encode followed by a decode.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(all)).first, all);
}

// Header and payload are each decoded and parsed; fewer than two parts fail, a third part is not
// needed, and each error starts with the token name passed in.
TEST(DecodeJwtToken, ReadsThePayloadOfTwoOrThreePartsAndNamesTheTokenInItsErrors) {
  const std::string header = Segment(json{{"alg", "RS256"}});
  const std::string payload = Segment(json{{"sub", "alice"}});
  struct Case {
    std::string token;
    std::string error;  // empty: decodes to {"sub": "alice"}
  };
  const std::vector<Case> cases = {
      {header + "." + payload + ".c2ln", ""},
      {header + "." + payload, ""},  // no signature: decodes all the same
      {header + "." + payload + ".x.y", ""},
      {header, "Failed to decode id_token"},
      {"", "Failed to decode id_token"},
      {header + "=." + payload, "Failed to decode id_token header: illegal base64 data at input byte"},
      {header + "." + payload + "=", "Failed to decode id_token payload: illegal base64 data at input byte"},
      {Base64UrlEncode("{") + "." + payload, "Failed to parse id_token header: "},
      {Base64UrlEncode("[1]") + "." + payload, "Failed to parse id_token header: json: cannot unmarshal array"},
      {header + "." + Base64UrlEncode("\"text\""), "Failed to parse id_token payload: json: cannot unmarshal string"},
      {header + "." + Base64UrlEncode("{\"a\":"), "Failed to parse id_token payload: "},
  };
  for (const Case& c : cases) {
    auto [claims, error] = DecodeJwtToken("id_token", c.token);
    if (c.error.empty()) {
      EXPECT_FALSE(error) << c.token << ": " << ToText(error);
      EXPECT_EQ(claims, json({{"sub", "alice"}})) << c.token;
    } else {
      ASSERT_TRUE(error) << c.token;
      // Only prefixes are compared, since the tail of a parse error comes from the parser.
      EXPECT_TRUE(error->message().starts_with(c.error)) << error->message();
    }
  }
  // A null payload is an empty set of claims.
  auto [empty, error] = DecodeJwtToken("access_token", header + "." + Base64UrlEncode("null"));
  EXPECT_FALSE(error);
  EXPECT_TRUE(empty.is_object() && empty.empty());
}

TEST(DecodeJwtToken, SurvivesDeepAndMalformedPayloads) {
  std::string deep(100000, '[');
  // An array opened 100000 deep, an invalid byte in a string, and a lone NUL each return an error
  // rather than crashing.
  for (const std::string& payload : {deep, std::string("{\"a\":\"\xff\"}"), std::string(1, '\0')}) {
    auto [claims, error] = DecodeJwtToken("t", "e30." + Base64UrlEncode(payload));
    EXPECT_TRUE(error);
  }
}

class VerifyTest : public ::testing::Test {
 protected:
  static constexpr const char* kIssuer = "https://idp.test/realms/pbx";
  VerifyTest() {
    // One key of each supported kind, each with its own kid.
    auto [parsed, error] = JwkSet::Parse(KeySet({TestKey::Rsa().Jwk("rsa"), TestKey::Ec256().Jwk("ec"),
                                                 TestKey::Ec384().Jwk("ec384"), TestKey::Ed25519().Jwk("ed")}));
    EXPECT_FALSE(error);
    keys = std::move(parsed);
  }

  // Claims with the expected issuer and audience; exp is now_seconds plus the offset, by default
  // 300 seconds later.
  json claims(int64_t exp_offset = 300) const {
    return json{{"iss", kIssuer}, {"aud", "panel"}, {"sub", "alice"}, {"exp", now_seconds + exp_offset}};
  }
  JwtExpectations expected(bool audience = true) const {
    // Expects the issuer, no audience unless asked for, and a clock fixed at now_seconds.
    JwtExpectations e{kIssuer, std::nullopt, std::chrono::system_clock::time_point(std::chrono::seconds(now_seconds))};
    if (audience) e.audience = "panel";
    return e;
  }
  Error verify(const std::string& token, bool audience = true) const {
    auto [c, error] = DecodeJwtToken("id_token", token);
    if (error) return error;
    // The claims decoded from the token are verified together with that same token text.
    return VerifyJwt("id_token", token, c, keys, expected(audience));
  }

  int64_t now_seconds = 2000000000;
  JwkSet keys;
};

TEST_F(VerifyTest, EverySupportedAlgorithmVerifiesUnderItsKey) {
  EXPECT_EQ(keys.size(), 4u);
  struct Case {
    const TestKey& key;
    std::string alg, kid;
  };
  const std::vector<Case> cases = {
      {TestKey::Rsa(), "RS256", "rsa"},     {TestKey::Rsa(), "RS384", "rsa"},
      {TestKey::Rsa(), "RS512", "rsa"},     {TestKey::Rsa(), "PS256", "rsa"},
      {TestKey::Rsa(), "PS512", "rsa"},     {TestKey::Ec256(), "ES256", "ec"},
      {TestKey::Ec384(), "ES384", "ec384"}, {TestKey::Ed25519(), "EdDSA", "ed"},
      {TestKey::Rsa(), "RS256", ""},  // no kid: any key of the type is tried
  };
  // With an empty kid, each key of the matching type is tried.
  for (const Case& c : cases) EXPECT_FALSE(verify(MakeJwt(c.key, c.alg, c.kid, claims()))) << c.alg;
}

TEST_F(VerifyTest, ForgedOrUnsignedTokensAndForeignKeysAreRefused) {
  // The header and signature of a good token are reused on a payload changed after signing.
  std::string good = MakeJwt(TestKey::Rsa(), "RS256", "rsa", claims());
  std::string header = good.substr(0, good.find('.'));
  std::string signature = good.substr(good.rfind('.') + 1);
  json changed = claims();
  changed["sub"] = "mallory";
  struct Case {
    std::string name;
    std::string token;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"payload changed after signing", header + "." + Segment(changed) + "." + signature,
       "id_token signature does not verify under the provider's keys"},
      {"signed by another key", MakeJwt(TestKey::OtherRsa(), "RS256", "rsa", claims()),
       "id_token signature does not verify under the provider's keys"},
      {"kid of another key", MakeJwt(TestKey::Rsa(), "RS256", "ec", claims()),
       "id_token signature does not verify under the provider's keys"},
      {"EC signature claimed as RSA", MakeJwt(TestKey::Ec256(), "ES256", "rsa", claims()),
       "id_token signature does not verify under the provider's keys"},
      {"no signature", good.substr(0, good.rfind('.')), "id_token is not signed"},
      {"empty signature", good.substr(0, good.rfind('.') + 1), "id_token is not signed"},
      {"alg none", Segment(json{{"alg", "none"}}) + "." + Segment(claims()) + ".c2ln",
       "id_token is signed with the unsupported algorithm \"none\""},
      {"HMAC", Segment(json{{"alg", "HS256"}}) + "." + Segment(claims()) + ".c2ln",
       "id_token is signed with the unsupported algorithm \"HS256\""},
      {"signature not base64url", good.substr(0, good.rfind('.') + 1) + "a=b",
       "Failed to decode id_token signature: illegal base64 data at input byte 1"},
  };
  // Each forgery must fail with exactly its message.
  for (const Case& c : cases) {
    Error e = verify(c.token);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->message(), c.error) << c.name;
  }
}

TEST_F(VerifyTest, IssuerAudienceAndExpiryAreChecked) {
  auto token = [](json c) { return MakeJwt(TestKey::Rsa(), "RS256", "rsa", c); };
  json other_issuer = claims();
  other_issuer["iss"] = "https://evil.test";
  json no_issuer = claims();
  no_issuer.erase("iss");
  json other_audience = claims();
  other_audience["aud"] = "someone-else";
  json audience_list = claims();
  audience_list["aud"] = {"api", "panel"};
  json no_expiry = claims();
  no_expiry.erase("exp");
  json text_expiry = claims();
  text_expiry["exp"] = "9999999999";
  struct Case {
    std::string name;
    json claims;
    bool audience;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"all good", claims(), true, ""},
      {"audience in a list", audience_list, true, ""},
      {"another audience, not checked", other_audience, false, ""},
      {"another issuer", other_issuer, true,
       "id_token issuer \"https://evil.test\" is not the provider's \"https://idp.test/realms/pbx\""},
      {"no issuer", no_issuer, true, "id_token issuer \"\" is not the provider's \"https://idp.test/realms/pbx\""},
      {"another audience", other_audience, true, "id_token is not meant for this client"},
      {"expired", claims(-1), true, "id_token has expired"},
      {"expires now", claims(0), true, "id_token has expired"},
      {"no expiry", no_expiry, true, "id_token has no expiry"},
      {"expiry as text", text_expiry, true, "id_token has no expiry"},
  };
  for (const Case& c : cases) {
    Error e = verify(token(c.claims), c.audience);
    if (c.error.empty()) {
      EXPECT_FALSE(e) << c.name << ": " << ToText(e);
    } else {
      ASSERT_TRUE(e) << c.name;
      EXPECT_EQ(e->message(), c.error) << c.name;
    }
  }
}

TEST(JwkSet, SkipsKeysItCannotUseAndRefusesADocumentThatIsNoKeySet) {
  json rsa = TestKey::Rsa().Jwk("rsa");
  json encryption = rsa;
  encryption["use"] = "enc";
  json broken_ec = TestKey::Ec256().Jwk("ec");
  broken_ec["x"] = "AAAA";
  json off_curve = TestKey::Ec256().Jwk("ec2");
  off_curve["y"] = off_curve["x"];
  auto [set, error] = JwkSet::Parse(
      KeySet({rsa, encryption, broken_ec, off_curve, json{{"kty", "oct"}, {"k", "c2VjcmV0"}}, json("text")}));
  EXPECT_FALSE(error);
  EXPECT_EQ(set.size(), 1u);
  // An empty document, a bare array, non-array keys, no keys member and non-JSON text are each
  // refused.
  for (std::string doc : {"", "[]", "{\"keys\": {}}", "{\"other\": []}", "not json"}) {
    EXPECT_TRUE(JwkSet::Parse(doc).second) << doc;
  }
}

}  // namespace
}  // namespace vo
