/*
 * Exercises the Util helpers: identifiers, password hashing and strength, admin reset tokens, size
 * parsing, AES-CBC encryption with PKCS#7 padding, hex and Base64, and the processor count behind
 * the spinners. Results are checked against OpenSSL called directly: local helpers decode Base64,
 * decrypt IV-prefixed cipher text and hash with SHA-256, giving an independent reference for the
 * code under test. The reset-token fixture installs a fixed process-wide admin key before each of
 * its tests, because one of them swaps that key.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sched.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/spin.h"
#include "core/util.h"

namespace vo {
namespace {

// Copies byte for byte, so embedded NUL bytes survive.
Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes base64_decode(const std::string& text) {
  // EVP_DecodeBlock writes three bytes per four characters, so the input length is enough room.
  Bytes out(text.size());
  int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  EXPECT_GE(n, 0) << text;
  size_t pad = 0;
  // EVP_DecodeBlock counts the zero bytes that '=' padding stands for, so one byte is dropped per
  // trailing '=': "Zg==" decodes to 3 bytes, less 2, leaving 1.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Decrypts IV + cipher text with OpenSSL's own PKCS#7 removal; nullopt when
// OpenSSL refuses the padding.
std::optional<std::string> decrypt(const Bytes& key, const Bytes& data) {
  // The AES width follows the key length, and any length other than 16 or 24 selects AES-256.
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                             : key.size() == 24 ? EVP_aes_192_cbc()
                                                : EVP_aes_256_cbc();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(data.size(), '\0');
  int n = 0, m = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The first 16 bytes of data serve as the IV, the layout EncryptText produces, and the rest is
  // cipher text.
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), data.data()) != 1) return std::nullopt;
  if (EVP_DecryptUpdate(ctx.get(), o, &n, data.data() + 16, static_cast<int>(data.size() - 16)) != 1)
    return std::nullopt;
  // The final step checks and strips the padding, so a pair it refuses yields nullopt instead of
  // text.
  if (EVP_DecryptFinal_ex(ctx.get(), o + n, &m) != 1) return std::nullopt;
  // n + m is the plain text length after padding removal.
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// Lowercase hex of the SHA-256 digest via HexEncode, the reference for PasswordHash and for the
// reset token.
std::string sha256_hex(const Bytes& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), d);
  return HexEncode(Bytes(d, d + sizeof d));
}

// Each of 200 ids must have dashes at 8, 13, 18 and 23 and lowercase hex elsewhere.
TEST(Identifiers, UUIDIsThirtySixLowercaseHexWithDashesInPlace) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = Util::CreateUUID();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-') << id;
      } else {
        EXPECT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    seen.insert(id);
  }
  // The set holds 200 entries only if no id repeated.
  EXPECT_EQ(seen.size(), 200u);
}

// With a uniform first letter, missing one of 26 letters in 2000 draws is vanishingly unlikely, so
// a narrowed or skewed first character shows up.
TEST(Identifiers, RandomStringIsALowercaseLetterThenFifteenLettersOrDigits) {
  std::set<char> firsts;
  for (int i = 0; i < 2000; ++i) {
    std::string s = Util::RandomString();
    ASSERT_EQ(s.size(), 16u) << s;
    EXPECT_TRUE(s[0] >= 'a' && s[0] <= 'z') << s;
    firsts.insert(s[0]);
    for (char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << s;
    EXPECT_EQ(s.find_first_of("+/="), std::string::npos) << s;
  }
  EXPECT_EQ(firsts.size(), 26u);  // 2000 draws reach every letter
}

// No salt: equal inputs give equal digests, and a NUL inside the password is hashed as a byte, not
// taken as its end.
TEST(Passwords, HashIsUnsaltedLowercaseSha256) {
  EXPECT_EQ(Util::PasswordHash(""), "e3b021cf675f0899c37facfd21ee4521f41936ef885fcc8988be15649731e707");
  EXPECT_EQ(Util::PasswordHash("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
  EXPECT_EQ(Util::PasswordHash(std::string("a\0b", 3)), sha256_hex(to_bytes(std::string("a\0b", 3))));
}

// Score is ceil(log2 of distinct code points) times byte length: "abcdefgh" has 8 distinct, log2 8
// = 3, times 8 bytes = 24; "abcdefghijklmnop" gives 4 x 16 = 64. One distinct code point gives 0
// whatever the length, and invalid UTF-8 counts as replacement code points.
TEST(Passwords, StrengthIsCeilLog2OfDistinctCodePointsTimesBytes) {
  struct Case {
    std::string text;
    int score;
  };
  std::vector<Case> cases = {
      {"", 0},
      {"aaaaaaaa", 0},
      {"ab", 2},
      {"abcdefgh", 24},
      {"abcdefghijklmnop", 64},
      {"abc", 6},               // ceil(log2 3) = 2, 3 bytes
      {"aab", 3},               // 2 distinct, 3 bytes
      {"\xc3\xa9\xc3\xa9", 0},  // one code point (e-acute) twice
      {"\xc3\xa9"
       "a",
       3},                      // 2 distinct, 3 bytes
      {"\xff\xfe", 0},          // two invalid bytes are both U+FFFD
      {"\xef\xbf\xbd\xff", 0},  // a real U+FFFD and an invalid byte are one code point
      {"\xe2\x82", 0},          // a cut sequence: two U+FFFD
      {"\xc0\xaf"
       "a",
       3},                         // overlong: two U+FFFD and "a": 2 distinct, 3 bytes
      {"\xed\xa0\x80", 0},         // a surrogate: three U+FFFD
      {"Passw0rd!Passw0rd!", 54},  // 8 distinct -> 3 x 18, below the 55 of the password rules
      {"Tr0ub4dor&3xyz!", 60},     // 14 distinct -> 4 x 15
  };
  for (const auto& c : cases) EXPECT_EQ(Util::CheckStrength(c.text), c.score) << c.text;
}

// The result holds Base64 characters cut to n, so no '=' appears even when n is not a multiple of
// 4, and two 16-character draws differ.
TEST(Passwords, GeneratedPasswordIsBase64OfTheRightLength) {
  for (int n : {1, 2, 3, 4, 5, 7, 8, 12, 16, 17, 32}) {
    std::string p = Util::GeneratePassword(n);
    ASSERT_EQ(p.size(), static_cast<size_t>(n)) << n;
    for (char c : p) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') << p;
  }
  EXPECT_EQ(Util::GeneratePassword(0), "");
  EXPECT_NE(Util::GeneratePassword(16), Util::GeneratePassword(16));
}

// Byte i of the key is i*7+1 truncated to 8 bits; SetAdminKey makes it the process-wide key the
// token functions read.
class ResetToken : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    Util::SetAdminKey(key);
  }
  AdminKey key{};
};

// Recomputes the token: decode the 64-hex nonce to 32 bytes, XOR with the first 32 key bytes,
// SHA-256, lowercase hex.
TEST_F(ResetToken, TokenIsTheHashOfTheKeyXorTheNonce) {
  auto [nonce, token, error] = Util::GenerateResetToken();
  ASSERT_FALSE(error) << ToText(error);
  ASSERT_EQ(nonce.size(), 64u);
  ASSERT_EQ(token.size(), 64u);
  auto [n, e] = HexDecode(nonce);
  ASSERT_FALSE(e);
  Bytes mixed(32);
  for (size_t i = 0; i < 32; ++i) mixed[i] = key[i] ^ n[i];
  EXPECT_EQ(token, sha256_hex(mixed));
  auto [valid, verify_error] = Util::VerifyResetToken(nonce, token);
  EXPECT_TRUE(valid);
  EXPECT_FALSE(verify_error);
  // A second call draws a fresh nonce.
  EXPECT_NE(Util::GenerateResetToken().nonce, nonce);
}

// Only a nonce that is not hexadecimal gives an error; wrong lengths, a capitalised token and
// mismatched pairs are plain refusals. The nonce is decoded, so its case does not matter, while
// the token is compared as text against lowercase hex.
TEST_F(ResetToken, VerificationCases) {
  auto [nonce, token, proof_error] = Util::GenerateResetToken();
  ASSERT_FALSE(proof_error);
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  std::string other_token = token;
  // Swaps one digit for a different one, so the token surely changes yet stays valid hex of the
  // same length.
  other_token[10] = other_token[10] == '0' ? '1' : '0';
  std::string bad_hex = nonce;
  // 'g' is no hex digit, which makes decoding the nonce fail.
  bad_hex[5] = 'g';
  struct Case {
    const char* name;
    std::string nonce, token;
    bool valid, error;
  };
  std::vector<Case> cases = {
      {"valid pair", nonce, token, true, false},
      {"nonce in capitals is accepted", upper(nonce), token, true, false},
      {"token in capitals is refused", nonce, upper(token), false, false},
      {"63-character nonce", nonce.substr(1), token, false, false},
      {"65-character nonce", nonce + "0", token, false, false},
      {"63-character token", nonce, token.substr(1), false, false},
      {"empty pair", "", "", false, false},
      {"nonce not hexadecimal", bad_hex, token, false, true},
      {"another token", nonce, other_token, false, false},
      {"token of another nonce", Util::GenerateResetToken().nonce, token, false, false},
  };
  for (const auto& c : cases) {
    auto [valid, error] = Util::VerifyResetToken(c.nonce, c.token);
    EXPECT_EQ(valid, c.valid) << c.name;
    EXPECT_EQ(error.has_value(), c.error) << c.name;
  }
}

// Flipping one key bit makes the pair fail and reinstalling the key makes it pass, so verification
// uses the key current at call time.
TEST_F(ResetToken, AnotherKeyRefusesThePair) {
  auto [nonce, token, proof_error] = Util::GenerateResetToken();
  ASSERT_FALSE(proof_error);
  AdminKey other = key;
  other[0] ^= 1;
  Util::SetAdminKey(other);
  EXPECT_FALSE(Util::VerifyResetToken(nonce, token).first);
  Util::SetAdminKey(key);
  EXPECT_TRUE(Util::VerifyResetToken(nonce, token).first);
}

TEST(SecureEquals, ComparesWholeTexts) {
  EXPECT_TRUE(Util::SecureEquals("", ""));
  EXPECT_TRUE(Util::SecureEquals("abc", "abc"));
  EXPECT_FALSE(Util::SecureEquals("abc", "abd"));
  EXPECT_FALSE(Util::SecureEquals("abc", "ab"));
  EXPECT_FALSE(Util::SecureEquals("", "a"));
}

// The run of digits right before the unit letters is the count, and the unit picks a factor: KiB,
// MiB, GiB and TiB are powers of 1024, kB, GB and TB powers of 1000. Bytes are divided by 2^30 and
// truncated: 1536MiB is 1.5 GiB, giving 1; 1TB is 10^12 / 2^30 = 931.3, giving 931.
TEST(Sizes, ParseSizeGivesWholeGibibytesTruncated) {
  struct Case {
    const char* text;
    double gib;
  };
  std::vector<Case> cases = {
      {"2048MiB", 2},
      {"10GiB", 10},
      {"512MiB", 0},
      {"1536MiB", 1},
      {"1024", 0},  // a bare number
      {"", 0},
      {"GiB", 0},
      {"10 GiB", 0},  // digits not directly followed by a letter
      {"10GB", 9},    // 10^10 / 2^30 = 9.31
      {"1TB", 931},
      {"1TiB", 1024},
      {"1048576KiB", 1},
      {"1073741824kB", 1000},
      {"1073741824B", 1},  // any other unit counts 1
      {"2147483648x", 2},
      {"10gib", 0},  // units are case-sensitive: factor 1
      {"size: 20GiB", 20},
      {"1.5GiB", 5},  // the run of digits right before the unit
      {"12 34GiB", 34},
      {"4GiBextra", 0},  // the unit is every letter: "GiBextra" counts 1
      {"0000000000000000000000003GiB", 3},
      // 9e18 fits in 64 bits; 9e18 x 2^20 does not.
      {"9000000000000000000MiB", 8789062500000000.0},
      {"9223372036854775807GiB", 9223372036854775807.0},
      {"9223372036854775807TiB", static_cast<double>(static_cast<__int128>(INT64_MAX) * 1024)},
  };
  // The largest cases pin that count times factor is not wrapped: INT64_MAX TiB gives INT64_MAX x
  // 1024 GiB.
  for (const auto& c : cases) EXPECT_EQ(Util::ParseSize(c.text), c.gib) << c.text;
}

// A digit run above INT64_MAX before a unit raises a WrappedError mentioning "out of range"; the
// third text shows the digits need not start the string.
TEST(Sizes, ANumberPastSixtyFourBitsRaises) {
  for (const char* text : {"9223372036854775808GiB", "99999999999999999999MiB", "x 123456789012345678901234567890kB"}) {
    std::optional<std::string> raised;
    // Try/Catch keeps the message so the loop goes on to the next text.
    Try([&] { Util::ParseSize(text); }).Catch([&](const WrappedError& e) { raised = e.message(); });
    ASSERT_TRUE(raised) << text;
    EXPECT_NE(raised->find("out of range"), std::string::npos) << *raised;
  }
  // Digits past 64 bits without a unit are no size at all.
  EXPECT_EQ(Util::ParseSize("99999999999999999999"), 0);
}

// PKCS#7 appends between 1 and block bytes, each holding the count: 17 bytes in 16-byte blocks get
// 15 bytes of value 15, while 0 or 16 bytes get a whole block of 16s.
TEST(Encryption, PKCS7AddsOneToABlockOfBytes) {
  struct Case {
    size_t length, block;
    size_t added;
  };
  std::vector<Case> cases = {{0, 16, 16},  {1, 16, 15},  {15, 16, 1}, {16, 16, 16},
                             {17, 16, 15}, {32, 16, 16}, {3, 8, 5}};
  for (const auto& c : cases) {
    Bytes data(c.length, 0xAB);
    Bytes padded = PKCS7Padding(data, c.block);
    ASSERT_EQ(padded.size(), c.length + c.added) << c.length;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), padded.begin()));
    for (size_t i = c.length; i < padded.size(); ++i) EXPECT_EQ(padded[i], c.added) << c.length;
  }
}

// Output is a 16-byte IV then the padded cipher text: 16 'x' pad to 32 bytes, giving 48.
TEST(Encryption, EncryptTextDecryptsBackUnderEachKeySize) {
  for (size_t key_size : {16u, 24u, 32u}) {
    Bytes key(key_size);
    for (size_t i = 0; i < key_size; ++i) key[i] = static_cast<uint8_t>(i + 3);
    for (std::string text :
         {std::string(""), std::string("k"), std::string(16, 'x'), std::string("api-key-0123456789-abcdef")}) {
      auto [out, error] = EncryptText(key, text);
      ASSERT_FALSE(error) << ToText(error);
      EXPECT_EQ(out.size(), 16 + (text.size() / 16 + 1) * 16) << text;
      // decrypt reads the IV from the front and removes the padding itself, so equal text proves
      // both layout and padding.
      EXPECT_EQ(decrypt(key, out), text) << key_size << " " << text;
    }
  }
  // An empty text still pads to a whole block: 16 + 16 = 32.
  EXPECT_EQ(EncryptText(Bytes(32, 1), "").first.size(), 32u);
  auto a = EncryptText(Bytes(32, 1), "same").first;
  auto b = EncryptText(Bytes(32, 1), "same").first;
  EXPECT_NE(a, b);  // a fresh initialisation vector each time
}

// Any key length other than 16, 24 or 32 bytes is reported through the returned error with an
// empty output.
TEST(Encryption, KeysOfAnotherLengthAreTheCiphersError) {
  for (size_t size : {0u, 15u, 17u, 31u, 33u, 64u}) {
    auto [out, error] = EncryptText(Bytes(size, 1), "text");
    EXPECT_TRUE(error) << size;
    EXPECT_TRUE(out.empty());
  }
}

// The AES key is the name repeated and cut to 32 bytes, and the text is Base64 of IV plus cipher
// text. The 16-character api key pads to 32 bytes, so 48 bytes encode to 64 characters.
TEST(Encryption, ApiKeyStringIsBase64UnderTheNameRepeatedToThirtyTwoBytes) {
  struct Case {
    std::string name;
    std::string key;  // the AES key the name gives
  };
  std::vector<Case> cases = {
      {"a", std::string(32, 'a')},
      {"serial-123", "serial-123serial-123serial-123se"},
      {std::string(32, 'z'), std::string(32, 'z')},
      {"0123456789abcdef0123456789abcdefTAIL", "0123456789abcdef0123456789abcdef"},
  };
  const std::string api_key = "3f2a9c1d-api-key";
  for (const auto& c : cases) {
    std::string text = EncryptedApiKeyString(c.name, api_key);
    EXPECT_EQ(text.size(), 64u);  // Base64 of 16 + 32 bytes
    Bytes raw = base64_decode(text);
    ASSERT_EQ(raw.size(), 48u);
    EXPECT_EQ(decrypt(to_bytes(c.key), raw), api_key) << c.name;
  }
  // Base64 keeps its trailing "=": 16 + 16 bytes are 44 characters.
  std::string short_text = EncryptedApiKeyString("n", "short");
  EXPECT_EQ(short_text.size(), 44u);
  EXPECT_EQ(short_text.back(), '=');
  // An empty name has nothing to repeat into a key and throws.
  EXPECT_THROW(EncryptedApiKeyString("", api_key), WrappedError);
}

// HexEncode writes lowercase; HexDecode accepts either case, errs on a non-hex digit or an odd
// length, and accepts the empty string.
TEST(Encoding, HexAndBase64) {
  EXPECT_EQ(HexEncode({0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
  EXPECT_EQ(HexDecode("000FA0ff").first, Bytes({0x00, 0x0f, 0xa0, 0xff}));
  EXPECT_TRUE(HexDecode("0g").second);
  EXPECT_TRUE(HexDecode("abc").second);
  EXPECT_FALSE(HexDecode("").second);
  EXPECT_EQ(Base64Encode({}), "");
  EXPECT_EQ(Base64Encode(to_bytes("f")), "Zg==");
  EXPECT_EQ(Base64Encode(to_bytes("foobar")), "Zm9vYmFy");
}

// The spinners are sized from the processors this process may run on (under
// `taskset -c 0,1` two, whatever the machine has), not from the machine's.
TEST(Util, SpinnersAreSizedFromTheProcessorsThisProcessMayRunOn) {
  // The expected count comes from this process's affinity mask (pid 0), which AllowedProcessors
  // must match.
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  int allowed = CPU_COUNT(&set);
  EXPECT_EQ(AllowedProcessors(), allowed);
  for (unsigned share : {1u, 2u, 4u}) {
    // Integer division: with 2 allowed processors, share 4 expects 0.
    EXPECT_EQ(SpinnersFor(share, 1000), allowed / static_cast<int>(share)) << share;
  }
  // A second argument of 1 gives 1 on any machine.
  EXPECT_EQ(SpinnersFor(1, 1), 1);
}

}  // namespace
}  // namespace vo
