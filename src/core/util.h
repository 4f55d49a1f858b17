// Shared utilities: identifiers, random texts and bytes, password hash and
// strength, generated passwords, the administration key with its reset nonce
// and token, sizes in LXD's notation, constant-time equality, the AES
// encryption of API keys, Base64 and hexadecimal, the processors this process
// may run on, and the checks of names and addresses (Valid).
//
// Thread-safe: nothing keeps state between calls except the administration
// key, which is set once before any thread that reads it starts, and the
// processor count, counted once at the first call. Every random byte comes
// from OpenSSL's secure source.
//
// Raises or returns: GenerateResetToken, VerifyResetToken and EncryptText
// return their error beside their value, a shape the utilities' contract fixes
// (so the administration proof and the API key string raise the error these
// return), and HexDecode, whose error VerifyResetToken returns; every other
// operation raises.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace vo {

using Bytes = std::vector<uint8_t>;
using AdminKey = std::array<uint8_t, 32>;

// GenerateResetToken's result: 64 hexadecimal digits each, or the error.
struct AdminProof {
  std::string nonce;
  std::string token;
  Error error;
};

class Util {
 public:
  // 16 random bytes as 8-4-4-4-12 lowercase hex. Raises when the random source fails.
  static std::string CreateUUID();
  // 16 characters: a lowercase letter, then 15 letters or digits. Raises on random failure.
  static std::string RandomString();
  // SHA-256 of the text's bytes as 64 lowercase hex digits, unsalted.
  static std::string PasswordHash(std::string_view text);
  // ceil(log2(distinct code points)) x byte length, truncated; 0 for the empty text.
  static int CheckStrength(std::string_view text);
  // The first n characters of the Base64 of ceil(0.75 n) random bytes. Raises on random failure.
  static std::string GeneratePassword(int n);

  // The per-installation administration key; set once at start-up or by a client mode.
  static void SetAdminKey(const AdminKey& key);
  static bool HasAdminKey();
  // A fresh nonce and its token under the administration key; the error is
  // the random source's, or that the key is not loaded.
  static AdminProof GenerateResetToken();
  // (valid, error): false without error for a wrong length; the decoder's error
  // for a nonce that is not hexadecimal; (false, error) while the key is not
  // loaded. The token compare is constant-time.
  static std::pair<bool, Error> VerifyResetToken(std::string_view nonce, std::string_view token);

  // A size in LXD's notation ("2048MiB", "10GB") as whole gibibytes, truncated;
  // 0 without a size. Raises the conversion error for a number past 64 bits.
  static double ParseSize(std::string_view text);

  // Constant-time equality of two texts (lengths compared first).
  static bool SecureEquals(std::string_view a, std::string_view b);

  // The cryptographic random source; raises its error.
  static Bytes RandomBytes(size_t n);
};

// data followed by n bytes of value n, n = block - (len mod block).
Bytes PKCS7Padding(const Bytes& data, size_t block_size);
// AES-CBC under key (16/24/32 bytes): 16 random IV bytes then the cipher text.
std::pair<Bytes, Error> EncryptText(const Bytes& key, std::string_view text);
// The encrypted API key string: Base64(IV + AES-256-CBC(key text)) under the key
// name repeated and cut to 32 bytes. Raises for an empty name and the
// cipher's error.
std::string EncryptedApiKeyString(std::string_view key_name, std::string_view key_text);

// The processors this process may run on (its affinity mask, which `taskset`
// and a cpuset narrow), counted at the first call; the online count when the
// mask cannot be read. Thread-safe.
int64_t AllowedProcessors();

std::string Base64Encode(const Bytes& data);
std::string HexEncode(const Bytes& data);
// Upper- or lowercase hexadecimal digits to bytes; an error for any other byte
// or an odd length.
std::pair<Bytes, Error> HexDecode(std::string_view text);

class Valid {
 public:
  // 1-64 ASCII letters, digits and "-", starting with a letter, not ending with "-".
  static bool ContainerName(std::string_view text);
  // IPv4 dotted decimal or an RFC 4291 IPv6 text, optionally with "/prefix".
  static bool IPAddress(std::string_view text);
  // A DNS host name: labels of 1-63 ASCII letters, digits and "-" joined by
  // ".", none starting or ending with "-"; at most 253 characters in all.
  static bool DomainName(std::string_view text);
  // A network interface name that the kernel takes and iptables-restore reads
  // as one word: 1-15 bytes (IFNAMSIZ less the terminator), not "." or "..",
  // no white space, control characters, "/", ":" or double quote (which
  // iptables-restore reads as the start of a quoted word).
  static bool InterfaceName(std::string_view text);
};

}  // namespace vo
