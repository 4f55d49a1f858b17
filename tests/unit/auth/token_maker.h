// Signing keys and JSON Web Tokens made as a provider makes them, for the
// tests of the token checks and of the OpenID Connect login.
//
//   const TestKey& key = TestKey::Rsa();               // made once per process
//   std::string jwks = KeySet({key.Jwk("k1")});
//   std::string token = MakeJwt(key, "RS256", "k1", {{"iss", "https://idp"}, ...});
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/jwt.h"

namespace vo::testing {

class TestKey {
 public:
  // Keys made on first use and kept for the process (RSA 2048, EC P-256 and
  // P-384, Ed25519).
  static const TestKey& Rsa() {
    static TestKey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    return k;
  }
  static const TestKey& OtherRsa() {
    static TestKey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    return k;
  }
  static const TestKey& Ec256() {
    static TestKey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    return k;
  }
  static const TestKey& Ec384() {
    static TestKey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
    return k;
  }
  static const TestKey& Ed25519() {
    static TestKey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    return k;
  }

  // The public key as a JSON Web Key with that "kid".
  nlohmann::json Jwk(const std::string& kid) const {
    nlohmann::json jwk{{"kid", kid}};
    if (EVP_PKEY_is_a(key_, "RSA")) {
      jwk["kty"] = "RSA";
      jwk["n"] = Base64UrlEncode(bn_param(OSSL_PKEY_PARAM_RSA_N));
      jwk["e"] = Base64UrlEncode(bn_param(OSSL_PKEY_PARAM_RSA_E));
    } else if (EVP_PKEY_is_a(key_, "EC")) {
      unsigned char point[200];
      size_t size = 0;
      EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &size);
      size_t half = (size - 1) / 2;
      jwk["kty"] = "EC";
      jwk["crv"] = half == 32 ? "P-256" : "P-384";
      jwk["x"] = Base64UrlEncode(std::string(reinterpret_cast<char*>(point) + 1, half));
      jwk["y"] = Base64UrlEncode(std::string(reinterpret_cast<char*>(point) + 1 + half, half));
    } else {
      unsigned char raw[32];
      size_t size = sizeof raw;
      EVP_PKEY_get_raw_public_key(key_, raw, &size);
      jwk["kty"] = "OKP";
      jwk["crv"] = "Ed25519";
      jwk["x"] = Base64UrlEncode(std::string(reinterpret_cast<char*>(raw), size));
    }
    return jwk;
  }

  // The JWS signature of `input` under algorithm `alg` (RS*, PS*, ES*, EdDSA).
  std::string Sign(const std::string& alg, const std::string& input) const {
    const EVP_MD* md = nullptr;
    if (alg.ends_with("256")) md = EVP_sha256();
    if (alg.ends_with("384")) md = EVP_sha384();
    if (alg.ends_with("512")) md = EVP_sha512();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestSignInit(ctx, &pctx, md, nullptr, key_) != 1) throw std::runtime_error("sign init");
    if (alg.starts_with("PS")) {
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    size_t size = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(input.data());
    EVP_DigestSign(ctx, nullptr, &size, data, input.size());
    std::string sig(size, '\0');
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &size, data, input.size()) != 1)
      throw std::runtime_error("sign");
    EVP_MD_CTX_free(ctx);
    sig.resize(size);
    if (!alg.starts_with("ES")) return sig;
    // ECDSA's DER signature as JWS wants it: r and s, each of the curve's size.
    size_t half = alg == "ES256" ? 32 : alg == "ES384" ? 48 : 66;
    const auto* der = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* ecdsa = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(sig.size()));
    std::string raw(2 * half, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(ecdsa), reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(half));
    BN_bn2binpad(ECDSA_SIG_get0_s(ecdsa), reinterpret_cast<unsigned char*>(raw.data()) + half, static_cast<int>(half));
    ECDSA_SIG_free(ecdsa);
    return raw;
  }

 private:
  explicit TestKey(EVP_PKEY* key) : key_(key) {
    if (!key_) throw std::runtime_error("key generation failed");
  }
  std::string bn_param(const char* name) const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key_, name, &bn);
    std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return out;
  }
  EVP_PKEY* key_;  // kept for the process
};

// A JSON Web Key Set document of those keys.
inline std::string KeySet(const std::vector<nlohmann::json>& keys) { return nlohmann::json{{"keys", keys}}.dump(); }

inline std::string Segment(const nlohmann::json& j) { return Base64UrlEncode(j.dump()); }

// A token signed under `key` with header {"alg", "kid"} and the payload text as given.
inline std::string MakeJwtOfText(const TestKey& key, const std::string& alg, const std::string& kid,
                                 const std::string& payload) {
  nlohmann::json header{{"alg", alg}, {"typ", "JWT"}};
  if (!kid.empty()) header["kid"] = kid;
  std::string input = Segment(header) + "." + Base64UrlEncode(payload);
  return input + "." + Base64UrlEncode(key.Sign(alg, input));
}

// A token signed under `key` with header {"alg", "kid"} and the claims.
inline std::string MakeJwt(const TestKey& key, const std::string& alg, const std::string& kid,
                           const nlohmann::json& claims) {
  return MakeJwtOfText(key, alg, kid, claims.dump());
}

}  // namespace vo::testing
