/*
 * Decodes and verifies JSON Web Tokens. Base64UrlDecode and parse_object turn the dot-separated
 * parts into bytes and JSON objects. JwkSet::Parse builds OpenSSL public keys from a key set
 * document and drops any that fail. VerifySignature looks up the header's alg in kAlgorithms,
 * filters the keys by type, curve, alg and kid, and tries each with verifies. VerifyJwt runs that
 * check first and only then checks issuer, audience and expiry on claims already decoded by
 * DecodeJwtToken.
 */
#include "auth/jwt.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <array>
#include <cmath>
#include <cstring>

#include "core/json_depth.h"

namespace vo {

using json = nlohmann::json;

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a base64url character to its 6-bit value by its position in kAlphabet. Any other byte,
// including '=' padding, gives -1, which the decoder reports as illegal.
int alphabet_index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Every dot starts a new part, so empty parts are kept: "a.b." gives three parts with the last one
// empty, and text with no dot gives a single part holding all of it.
std::vector<std::string> split_dots(const std::string& token) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// The text as a JSON object: an object, or null read as the empty object.
std::pair<json, Error> parse_object(const std::string& text) {
  json value;
  // Depth or syntax errors from ParseJsonWithinDepth come back as the error. A JSON null becomes
  // an empty object, so a "null" payload yields no claims instead of failing.
  if (Error e = AsError([&] { value = ParseJsonWithinDepth(text); })) return {json(), e};
  if (value.is_null()) return {json::object(), std::nullopt};
  if (!value.is_object()) return {json(), NewError("json: cannot unmarshal %s into an object", value.type_name())};
  return {std::move(value), std::nullopt};
}

// ---- keys ----

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// One row per accepted JWS alg. kty and crv select which keys may verify it, md picks the digest,
// and pss switches RSA to PSS padding. A nonzero ec_size both marks ECDSA and gives the byte width
// of r and of s.
struct Algorithm {
  const char* name;
  const char* kty;        // the key type it needs
  const char* crv;        // the curve (EC, OKP), or null
  const EVP_MD* (*md)();  // null for EdDSA
  bool pss;
  size_t ec_size;  // bytes of r and of s (ES*)
};

// EdDSA signs the message itself, so its digest function returns null, which EVP_DigestVerifyInit
// takes as the one-shot Ed25519 mode.
const EVP_MD* no_md() { return nullptr; }

const std::array<Algorithm, 10> kAlgorithms = {{
    {"RS256", "RSA", nullptr, EVP_sha256, false, 0},
    {"RS384", "RSA", nullptr, EVP_sha384, false, 0},
    {"RS512", "RSA", nullptr, EVP_sha512, false, 0},
    {"PS256", "RSA", nullptr, EVP_sha256, true, 0},
    {"PS384", "RSA", nullptr, EVP_sha384, true, 0},
    {"PS512", "RSA", nullptr, EVP_sha512, true, 0},
    {"ES256", "EC", "P-256", EVP_sha256, false, 32},
    {"ES384", "EC", "P-384", EVP_sha384, false, 48},
    {"ES512", "EC", "P-521", EVP_sha512, false, 66},
    {"EdDSA", "OKP", "Ed25519", no_md, false, 0},
}};

// A linear, case-sensitive scan. "none", "HS256" or any other text not in the table yields null,
// and the token is refused.
const Algorithm* find_algorithm(const std::string& name) {
  for (const Algorithm& a : kAlgorithms) {
    if (name == a.name) return &a;
  }
  return nullptr;
}

std::string text_member(const json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// A base64url member decoded; empty when absent or malformed.
std::string bytes_member(const json& j, const char* name) {
  auto [bytes, error] = Base64UrlDecode(text_member(j, name));
  return error ? "" : bytes;
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// Builds a public-only key of the named type from the parameters gathered in bld. Every failure
// returns null, and the unique_ptrs free params and ctx on each path.
Pkey key_from_params(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) return nullptr;
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
  return Pkey(key);
}

Pkey rsa_key(const json& jwk) {
  std::string n = bytes_member(jwk, "n");
  std::string e = bytes_member(jwk, "e");
  // n and e are big-endian unsigned integers. An empty or undecodable member gives no key, so
  // Parse drops that JWK.
  if (n.empty() || e.empty()) return nullptr;
  std::unique_ptr<BIGNUM, BnFree> bn_n(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> bn_e(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1)
    return nullptr;
  return key_from_params("RSA", bld.get());
}

Pkey ec_key(const json& jwk, const Algorithm& alg) {
  std::string x = bytes_member(jwk, "x");
  std::string y = bytes_member(jwk, "y");
  // Each coordinate must be exactly the curve's width, for example 32 bytes for P-256 or 66 for
  // P-521, so a coordinate with leading zero bytes stripped is refused.
  if (x.size() != alg.ec_size || y.size() != alg.ec_size) return nullptr;
  std::string point = "\x04" + x + y;  // uncompressed
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, alg.crv, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
    return nullptr;
  return key_from_params("EC", bld.get());
}

Pkey ed25519_key(const json& jwk) {
  std::string x = bytes_member(jwk, "x");
  if (x.size() != 32) return nullptr;
  return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(x.data()),
                                          x.size()));
}

// The JWS signature of ES* (r then s, fixed size) as the DER that OpenSSL verifies.
std::string ecdsa_der(const std::string& raw, size_t half) {
  // For ES256 the 64 bytes split into r from the first 32 and s from the last 32. Any other length
  // gives empty text, which verifies treats as failure.
  if (raw.size() != 2 * half) return "";
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (!sig) return "";
  BIGNUM* r = BN_bin2bn(bytes, static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(bytes + half, static_cast<int>(half), nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so on failure they are freed
  // separately here.
  if (!r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return "";
  }
  unsigned char* der = nullptr;
  int size = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (size <= 0) return "";
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(size));
  OPENSSL_free(der);
  return out;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool verifies(EVP_PKEY* key, const Algorithm& alg, const std::string& input, const std::string& signature) {
  // Only the ES* rows have a nonzero ec_size, so RSA and EdDSA signatures are passed on as
  // received.
  std::string sig = alg.ec_size ? ecdsa_der(signature, alg.ec_size) : signature;
  if (sig.empty()) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, alg.md(), nullptr, key) != 1) return false;
  // PSS uses a salt as long as the digest, for example 32 bytes for PS256. pctx belongs to ctx and
  // is not freed here.
  if (alg.pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                  EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1))
    return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

}  // namespace

// A parsed JWK: the text members used to pick keys for a token, plus the OpenSSL key, which is
// never null once stored in keys_.
struct JwkSet::Key {
  std::string kid;
  std::string kty;
  std::string crv;
  std::string alg;  // empty: any algorithm of its type
  Pkey key;
};

std::pair<std::string, Error> Base64UrlDecode(std::string_view text) {
  // Four characters carry 24 bits, so lengths 4n+2 and 4n+3 leave 12 or 18 bits, holding one or
  // two bytes. Length 4n+1 leaves 6 bits, not a whole byte, so the error names the last byte.
  if (text.size() % 4 == 1) return {"", NewError("illegal base64 data at input byte %d", text.size() - 1)};
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = alphabet_index(text[i]);
    if (v < 0) return {"", NewError("illegal base64 data at input byte %d", i)};
    // Example "QQ": Q is 16, so the buffer becomes 16, then 16<<6|16 = 1040 with 12 bits. Eight
    // bits are taken, giving (1040>>4)&0xff = 65, which is 'A', and the 4 leftover bits are
    // dropped.
    buffer = (buffer << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return {out, std::nullopt};
}

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(buffer >> bits) & 0x3f]);
    }
  }
  // Leftover bits are padded with zeros into one more character, and no '=' is written. "A" (65)
  // gives Q, then (65<<4)&0x3f = 16, Q again, so the result is "QQ".
  if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3f]);
  return out;
}

std::pair<Claims, Error> DecodeJwtToken(const std::string& name, const std::string& token) {
  std::vector<std::string> parts = split_dots(token);
  // A token with no dot is refused. Any third part is ignored here, so an unsigned "h.p" still
  // decodes.
  if (parts.size() < 2) return {Claims(), NewError("Failed to decode %s", name)};
  auto [header, header_error] = Base64UrlDecode(parts[0]);
  if (header_error) return {Claims(), NewError("Failed to decode %s header: %v", name, *header_error)};
  auto [payload, payload_error] = Base64UrlDecode(parts[1]);
  if (payload_error) return {Claims(), NewError("Failed to decode %s payload: %v", name, *payload_error)};
  // The header is parsed only to prove it is a JSON object, and its content is discarded.
  if (auto [h, e] = parse_object(header); e) return {Claims(), NewError("Failed to parse %s header: %v", name, *e)};
  auto [claims, claims_error] = parse_object(payload);
  if (claims_error) return {Claims(), NewError("Failed to parse %s payload: %v", name, *claims_error)};
  return {std::move(claims), std::nullopt};
}

std::pair<JwkSet, Error> JwkSet::Parse(const std::string& document) {
  // A document nested too deeply is marked discarded without parsing. Parsing with exceptions off
  // also yields discarded for malformed text, so both cases end in the same error.
  json doc = JsonTooDeepAt(document) ? json(json::value_t::discarded) : json::parse(document, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("keys") || !doc["keys"].is_array())
    return {JwkSet(), NewError("the provider's key set is not a JSON Web Key Set")};
  JwkSet set;
  for (const json& jwk : doc["keys"]) {
    if (!jwk.is_object()) continue;
    std::string use = text_member(jwk, "use");
    if (!use.empty() && use != "sig") continue;
    auto key = std::make_shared<Key>();
    key->kid = text_member(jwk, "kid");
    key->kty = text_member(jwk, "kty");
    key->crv = text_member(jwk, "crv");
    key->alg = text_member(jwk, "alg");
    if (key->kty == "RSA") {
      key->key = rsa_key(jwk);
    } else if (key->kty == "EC") {
      // Each EC row has its own curve, so at most one key is built. An unknown curve leaves key
      // null, and the JWK is dropped.
      for (const Algorithm& a : kAlgorithms) {
        if (a.crv && key->crv == a.crv && std::string(a.kty) == "EC") key->key = ec_key(jwk, a);
      }
    } else if (key->kty == "OKP" && key->crv == "Ed25519") {
      key->key = ed25519_key(jwk);
    }
    // A set whose keys all failed is still returned with no error; only size() shows it is empty.
    if (key->key) set.keys_.push_back(std::move(key));
  }
  return {std::move(set), std::nullopt};
}

Error JwkSet::VerifySignature(const std::string& name, const std::string& token) const {
  std::vector<std::string> parts = split_dots(token);
  // Exactly three parts with a non-empty signature are required, so a token ending in a bare dot
  // is refused before any key is tried.
  if (parts.size() != 3 || parts[2].empty()) return NewError("%s is not signed", name);
  auto [header_text, header_error] = Base64UrlDecode(parts[0]);
  json header = header_error || JsonTooDeepAt(header_text) ? json() : json::parse(header_text, nullptr, false);
  if (!header.is_object()) return NewError("%s header cannot be read", name);
  std::string alg_name = text_member(header, "alg");
  const Algorithm* alg = find_algorithm(alg_name);
  if (!alg) return NewError("%s is signed with the unsupported algorithm \"%s\"", name, alg_name);
  auto [signature, signature_error] = Base64UrlDecode(parts[2]);
  if (signature_error) return NewError("Failed to decode %s signature: %v", name, *signature_error);
  std::string kid = text_member(header, "kid");
  std::string input = parts[0] + "." + parts[1];
  for (const auto& key : keys_) {
    // A key is tried only when its type matches, its curve matches (EC and EdDSA), its own alg is
    // absent or equal, and its kid equals the header's kid when one is named. The first key that
    // verifies ends the search.
    if (key->kty != alg->kty || (alg->crv && key->crv != alg->crv)) continue;
    if (!key->alg.empty() && key->alg != alg->name) continue;
    if (!kid.empty() && key->kid != kid) continue;
    if (verifies(key->key.get(), *alg, input, signature)) return std::nullopt;
  }
  return NewError("%s signature does not verify under the provider's keys", name);
}

Error VerifyJwt(const std::string& name, const std::string& token, const Claims& claims, const JwkSet& keys,
                const JwtExpectations& expected) {
  if (Error e = keys.VerifySignature(name, token)) return e;
  std::string issuer = text_member(claims, "iss");
  // An empty expected issuer refuses every token, even one whose iss is also empty or absent.
  if (expected.issuer.empty() || issuer != expected.issuer)
    return NewError("%s issuer \"%s\" is not the provider's \"%s\"", name, issuer, expected.issuer);
  if (expected.audience) {
    bool held = false;
    auto aud = claims.find("aud");
    // A string aud must equal the audience. In a list, any string element equal to it is enough.
    // An aud of any other type never matches.
    if (aud != claims.end() && aud->is_string()) held = *aud == *expected.audience;
    if (aud != claims.end() && aud->is_array()) {
      for (const json& a : *aud) held = held || (a.is_string() && a == *expected.audience);
    }
    if (!held) return NewError("%s is not meant for this client", name);
  }
  auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number()) return NewError("%s has no expiry", name);
  double now = std::chrono::duration<double>(expected.now.time_since_epoch()).count();
  // exp is compared as fractional seconds since the epoch and must be strictly later than now, so
  // a token is refused at the very instant it expires.
  if (!(exp->get<double>() > now)) return NewError("%s has expired", name);
  return std::nullopt;
}

}  // namespace vo
