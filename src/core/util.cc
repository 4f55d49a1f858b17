/*
 * Wraps OpenSSL for hashing, randomness, AES-CBC encryption and Base64, and builds on these Util's
 * identifiers, passwords, reset tokens and API key strings. OpenSSL failures raise errors that
 * carry its queued error text, which openssl_error reads and then clears. The administration key
 * sits in two file-level variables: SetAdminKey fills them, and GenerateResetToken and
 * VerifyResetToken read them, so both fail until the key is set. The file also holds a size
 * parser, a hex codec, a constant-time compare, a UTF-8 reader for the strength score, and the
 * cached processor count.
 */
#include "core/util.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>

namespace vo {

namespace {

AdminKey admin_key{};
bool admin_key_set = false;

// The text of OpenSSL's most recent error on this thread, or `fallback`.
std::string openssl_error(const char* fallback) {
  unsigned long code = ERR_get_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  // Clearing drops any further queued errors, so a later failure does not report a stale one.
  ERR_clear_error();
  return buf;
}

Bytes sha256(const void* data, size_t size) {
  Bytes digest(32);
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32)
    throw NewError("sha256: %s", openssl_error("digest failed"));
  return digest;
}

// The administration key's exclusive-or with a 32-byte nonce, hashed: the reset token.
std::string reset_token_for(const Bytes& nonce) {
  Bytes mixed(32);
  // Both operands are 32 bytes, because callers pass either a SHA-256 digest or a decoded 64-digit
  // hex nonce.
  for (size_t i = 0; i < 32; ++i) mixed[i] = admin_key[i] ^ nonce[i];
  std::string token = HexEncode(sha256(mixed.data(), mixed.size()));
  // The mix is derived from the key, so it is wiped before its buffer is freed.
  OPENSSL_cleanse(mixed.data(), mixed.size());
  return token;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One code point of UTF-8 from text[i...]: its value and width. A byte that
// does not begin a valid sequence (a stray continuation, an overlong form, a
// surrogate, a value past U+10FFFF, a cut sequence) is U+FFFD of width 1.
std::pair<uint32_t, size_t> decode_utf8(std::string_view text, size_t i) {
  constexpr uint32_t kReplacement = 0xFFFD;
  auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  uint8_t b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  size_t width;
  uint32_t cp;
  uint32_t min;
  // The bytes C0, C1 and F5 upward never begin a valid sequence, so they fall through to the last
  // branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (i + width > text.size()) return {kReplacement, 1};
  for (size_t k = 1; k < width; ++k) {
    uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return {kReplacement, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Catches the remaining overlong forms: E0 80 80 assembles to 0, which is below the 0x800
  // minimum for three bytes, so it becomes U+FFFD.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1};
  return {cp, width};
}

}  // namespace

int64_t AllowedProcessors() {
  static const int64_t count = [] {
    // sched_getaffinity fails with EINVAL while the mask is smaller than the kernel's, so the mask
    // doubles from 1024 CPUs up to 1024*1024 until it fits.
    for (size_t n = 1024; n <= 1024 * 1024; n *= 2) {
      cpu_set_t* set = CPU_ALLOC(n);
      if (!set) break;
      size_t size = CPU_ALLOC_SIZE(n);
      CPU_ZERO_S(size, set);
      int result = ::sched_getaffinity(0, size, set);
      int found = CPU_COUNT_S(size, set);
      int error = errno;
      CPU_FREE(set);
      if (result == 0) return static_cast<int64_t>(found);
      if (error != EINVAL) break;
    }
    // Any other failure falls back to the online count, with 1 as the floor.
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<int64_t>(online > 0 ? online : 1);
  }();
  return count;
}

Bytes Util::RandomBytes(size_t n) {
  Bytes out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1)
    throw NewError("random source: %s", openssl_error("RAND_bytes failed"));
  return out;
}

std::string Util::CreateUUID() {
  std::string hex = HexEncode(RandomBytes(16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string Util::RandomString() {
  // 12 bytes give exactly 16 Base64 characters with no '=' padding. '+' and '/' become letters, so
  // only letters and digits remain.
  std::string text = Base64Encode(RandomBytes(12));
  for (char& c : text) {
    if (c == '+') c = 'B';
    if (c == '/') c = 'A';
  }
  // The first character is overwritten with a lowercase letter drawn from one more random byte.
  text[0] = static_cast<char>('a' + RandomBytes(1)[0] % 26);
  return text;
}

std::string Util::PasswordHash(std::string_view text) { return HexEncode(sha256(text.data(), text.size())); }

int Util::CheckStrength(std::string_view text) {
  if (text.empty()) return 0;
  std::set<uint32_t> distinct;
  for (size_t i = 0; i < text.size();) {
    auto [cp, width] = decode_utf8(text, i);
    distinct.insert(cp);
    i += width;
  }
  // Bits per character times the byte length: "abab" has 2 distinct code points, ceil(log2 2) = 1,
  // so it scores 4. A text of one repeated character scores 0, since log2 1 = 0.
  double score = std::ceil(std::log2(static_cast<double>(distinct.size()))) * static_cast<double>(text.size());
  return static_cast<int>(score);
}

std::string Util::GeneratePassword(int n) {
  if (n <= 0) return "";
  // Base64 yields 4 characters per 3 bytes, so ceil(0.75 n) bytes always give at least n
  // characters. For n = 5 this takes 4 bytes, which encode to 8 characters, cut to 5.
  size_t count = (3 * static_cast<size_t>(n) + 3) / 4;  // ceil(0.75 n)
  return Base64Encode(RandomBytes(count)).substr(0, static_cast<size_t>(n));
}

void Util::SetAdminKey(const AdminKey& key) {
  admin_key = key;
  admin_key_set = true;
}

bool Util::HasAdminKey() { return admin_key_set; }

AdminProof Util::GenerateResetToken() {
  if (!admin_key_set) return {"", "", NewError("the administration key is not loaded")};
  Bytes nonce;
  // The nonce is itself the SHA-256 of 32 random bytes, so its hex form has the 64 digits that
  // VerifyResetToken requires. A raised random-source error comes back through AsError as the
  // returned error.
  if (Error e = AsError([&] { nonce = sha256(RandomBytes(32).data(), 32); })) return {"", "", e};
  return {HexEncode(nonce), reset_token_for(nonce), std::nullopt};
}

std::pair<bool, Error> Util::VerifyResetToken(std::string_view nonce, std::string_view token) {
  if (nonce.size() != 64 || token.size() != 64) return {false, std::nullopt};
  auto [decoded, error] = HexDecode(nonce);
  if (error) return {false, error};
  // Without the key every token would be the hash of the nonce alone: refuse.
  if (!admin_key_set) return {false, NewError("the administration key is not loaded")};
  // The computed token is lowercase hex, so a token written with uppercase digits does not match.
  return {SecureEquals(reset_token_for(decoded), token), std::nullopt};
}

double Util::ParseSize(std::string_view text) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // The first run of digits directly followed by a letter; the unit is every
  // letter after it.
  size_t start = 0;
  size_t end = 0;
  bool found = false;
  // A digit run followed by anything but a letter is skipped whole: in "v2 size 512MiB" the "2" is
  // passed over and "512" with unit "MiB" is taken.
  for (size_t i = 0; i < text.size() && !found;) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && is_digit(text[j])) ++j;
    if (j < text.size() && is_letter(text[j])) {
      start = i, end = j, found = true;
    } else {
      i = j;
    }
  }
  if (!found) return 0;
  size_t unit_end = end;
  while (unit_end < text.size() && is_letter(text[unit_end])) ++unit_end;
  std::string_view digits = text.substr(start, end - start);
  std::string_view unit = text.substr(end, unit_end - end);

  constexpr int64_t kMax = INT64_MAX;
  int64_t number = 0;
  for (char c : digits) {
    int d = c - '0';
    if (number > (kMax - d) / 10) throw NewError("parsing %q: value out of range", std::string(digits));
    number = number * 10 + d;
  }

  struct UnitFactor {
    std::string_view name;
    int64_t factor;
  };
  static constexpr UnitFactor kFactors[] = {
      {"kB", 1000LL},  {"MB", 1000000LL},  {"GB", 1000000000LL},  {"TB", 1000000000000LL},
      {"KiB", 1024LL}, {"MiB", 1048576LL}, {"GiB", 1073741824LL}, {"TiB", 1099511627776LL},
  };
  int64_t factor = 1;
  // An unknown or empty unit keeps factor 1, so the number is read as bytes.
  for (const auto& f : kFactors)
    if (f.name == unit) factor = f.factor;
  // The product of a 63-bit number and a 41-bit factor fits in 128 bits, and
  // so does the quotient, which may pass 64 bits ("...TiB").
  __int128 bytes = static_cast<__int128>(number) * factor;
  // Integer division truncates before the conversion to double: "2048MiB" is 2147483648 bytes,
  // giving 2, and "10GB" is 10^10 bytes, giving 9.
  return static_cast<double>(bytes / 1073741824);
}

bool Util::SecureEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes PKCS7Padding(const Bytes& data, size_t block_size) {
  if (block_size == 0 || block_size > 255) throw NewError("PKCS7Padding: invalid block size %d", block_size);
  // An already aligned length still gets a full block: 16 bytes with block size 16 get 16 bytes of
  // value 16. The 255 limit keeps n within one byte.
  size_t n = block_size - data.size() % block_size;
  Bytes out = data;
  out.insert(out.end(), n, static_cast<uint8_t>(n));
  return out;
}

std::pair<Bytes, Error> EncryptText(const Bytes& key, std::string_view text) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_cbc(); break;
    case 24: cipher = EVP_aes_192_cbc(); break;
    case 32: cipher = EVP_aes_256_cbc(); break;
    default: return {{}, NewError("invalid AES key size %d", key.size())};
  }
  Bytes plain = PKCS7Padding(Bytes(text.begin(), text.end()), 16);
  Bytes out;
  if (Error e = AsError([&] { out = Util::RandomBytes(16); })) return {{}, e};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  out.resize(16 + plain.size() + 16);
  int written = 0;
  int final_written = 0;
  // The random IV forms the output's first 16 bytes and is passed in place. Cipher padding is off
  // because the input is already PKCS#7-padded to whole blocks, so the final step adds nothing; a
  // 5-byte text becomes 16 bytes of cipher text after the IV.
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), out.data()) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out.data() + 16, &written, plain.data(), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out.data() + 16 + written, &final_written) == 1;
  // The padded plain text is wiped on both the success path and the failure path.
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!ok) return {{}, NewError("aes-cbc: %s", openssl_error("encryption failed"))};
  out.resize(16 + static_cast<size_t>(written + final_written));
  return {out, std::nullopt};
}

std::string EncryptedApiKeyString(std::string_view key_name, std::string_view key_text) {
  if (key_name.empty()) throw NewError("the key name must not be empty");
  Bytes key(32);
  // The AES-256 key is the name's bytes repeated to 32: "abc" gives abcabc..., ending in "ab".
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(key_name[i % key_name.size()]);
  auto [encrypted, error] = EncryptText(key, key_text);
  OPENSSL_cleanse(key.data(), key.size());
  if (error) throw *error;
  return Base64Encode(encrypted);
}

std::string Base64Encode(const Bytes& data) {
  // 4 output characters per started 3-byte group; the string is then cut to the length
  // EVP_EncodeBlock reports.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string HexEncode(const Bytes& data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * data.size());
  for (uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::pair<Bytes, Error> HexDecode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // Reports the offset of the first bad digit of the pair: for "0g" the offset is 1.
      size_t bad = hi < 0 ? i : i + 1;
      return {{}, NewError("invalid hexadecimal byte %q at offset %d", std::string(1, text[bad]), bad)};
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  // An odd-length text whose last byte is not a hex digit reports that byte. "abc" decodes "ab"
  // and then fails for odd length.
  if (text.size() % 2) {
    if (hex_value(text.back()) < 0)
      return {{}, NewError("invalid hexadecimal byte %q at offset %d", std::string(1, text.back()), text.size() - 1)};
    return {{}, NewError("odd length hexadecimal text")};
  }
  return {out, std::nullopt};
}

}  // namespace vo
