/*
 * Tables of accepted and refused container names, domain names, interface names and IP addresses
 * are run through the Valid checks. Refused entries include newlines, NUL bytes, quotes, spaces
 * and non-ASCII letters. The address table is shared by two tests: one checks Valid::IPAddress
 * directly, the other compares the entries without a prefix length against inet_pton.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/util.h"

namespace vo {
namespace {

// A name is 1 to 64 ASCII characters: a letter first, then letters, digits or hyphens (runs of
// hyphens allowed), and a letter or digit last; either case of letter passes.
TEST(Valid, ContainerNames) {
  struct Case {
    std::string name;
    bool valid;
  };
  std::vector<Case> cases = {
      {"a", true},
      {"Z", true},
      {"Pbx-01", true},
      {"pbx--01", true},
      {"a" + std::string(63, 'b'), true},  // 64 characters
      {"a" + std::string(62, '-') + "1", true},
      {"", false},
      {"1pbx", false},
      {"-pbx", false},
      {"pbx-", false},
      {"pbx_01", false},
      {"pbx.01", false},
      {"pbx 01", false},
      {"a" + std::string(64, 'b'), false},  // 65 characters
      {"pbx\n", false},
      {"\npbx", false},
      {std::string("pbx\0", 4), false},
      {"\xe2\x84\xaa"
       "elvin",
       false},                // the Kelvin sign folds to "k" under Unicode rules
      {"ba\xc5\xbf", false},  // the long s folds to "s"
      {"p\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Valid::ContainerName(c.name), c.valid) << c.name;
}

// Labels are 1 to 63 letters, digits or hyphens, may start with a digit but not start or end with
// a hyphen, and are joined by single dots. The whole is at most 253 characters: 63+1+63+1+63+1+61
// = 253 passes, one more letter fails.
TEST(Valid, DomainNames) {
  struct Case {
    std::string name;
    bool valid;
  };
  std::string label63(63, 'a');
  std::vector<Case> cases = {
      {"example.org", true},
      {"pbx", true},
      {"Pbx-1.Example.ORG", true},
      {"1and1.example", true},
      {label63 + ".org", true},
      {label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b'), true},  // 253 characters
      {"", false},
      {label63 + "a.org", false},                                                     // a label of 64
      {label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b'), false},  // 254 characters
      {".example.org", false},
      {"example.org.", false},
      {"example..org", false},
      {"-pbx.org", false},
      {"pbx-.org", false},
      {"*.example.org", false},
      {"pbx_1.org", false},
      {"example.org\nServerAlias evil", false},
      {"example.org evil", false},
      {"example.org\"", false},
      {std::string("example.org\0", 12), false},
      {"ex\xc3\xa4mple.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Valid::DomainName(c.name), c.valid) << c.name;
}

// Names are 1 to 15 bytes; dots, hyphens and '+' may appear inside, but "." and ".." alone,
// whitespace, '/', ':', quotes, NUL and DEL are refused.
TEST(Valid, InterfaceNames) {
  struct Case {
    std::string name;
    bool valid;
  };
  std::vector<Case> cases = {
      {"eth0", true},
      {"vlan-7.100", true},
      {"enp0s31f6", true},
      {"fifteen-bytes-x", true},
      {"eth+", true},
      {"", false},
      {"sixteen-bytes-xx", false},
      {".", false},
      {"..", false},
      {"eth 0", false},
      {"eth0\n-A INPUT", false},
      {"eth\t0", false},
      {"a/b", false},
      {"eth0:1", false},
      {"eth\"0", false},  // iptables-restore would read a quoted word from here on
      {std::string("eth0\0", 5), false},
      {"eth\x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Valid::InterfaceName(c.name), c.valid) << c.name;
}

// A text and the verdict Valid::IPAddress must give for it.
struct AddressCase {
  const char* text;
  bool valid;
};

// IPv4 needs four decimal parts 0 to 255 without leading zeros or signs; IPv6 needs '::' to stand
// for at least one group and allows a dotted quad only as the last 32 bits. A prefix length is
// decimal without leading zeros, at most 32 or 128. Brackets, zones, ports and names are refused.
const std::vector<AddressCase> kAddresses = {
    // IPv4
    {"10.0.0.1", true},
    {"0.0.0.0", true},
    {"255.255.255.255", true},
    {"10.0.0.256", false},
    {"10.0.0", false},
    {"10.0.0.1.2", false},
    {"010.0.0.1", false},  // leading zero
    {"10.0.0.01", false},
    {"10.0.0.00", false},
    {"10.0.0.-1", false},
    {"10.0.0.+1", false},
    {"10..0.1", false},
    {".10.0.0.1", false},
    {"10.0.0.1.", false},
    {" 10.0.0.1", false},
    {"10.0.0.1 ", false},
    {"10.0.0.1\n", false},
    {"0x0a.0.0.1", false},
    {"1000.0.0.1", false},
    {"4294967295", false},
    // IPv6
    {"::1", true},
    {"::", true},
    {"2001:db8::", true},
    {"2001:db8::1", true},
    {"2001:DB8:0:0:8:800:200C:417A", true},
    {"1:2:3:4:5:6:7:8", true},
    {"1:2:3:4:5:6:7::", true},
    {"::2:3:4:5:6:7:8", true},
    {"0001:02:3::", true},
    {"::ffff:10.0.0.1", true},
    {"::10.0.0.1", true},
    {"1:2:3:4:5:6:10.0.0.1", true},
    {"1::10.0.0.1", true},
    {"fe80::1%eth0", false},  // a zone suffix
    {"1:2:3:4:5:6:7:8:9", false},
    {"1:2:3:4:5:6:7", false},
    {"1:2:3:4:5:6:7:8::", false},  // "::" must stand for at least one group
    {"1::2:3:4:5:6:7:8", false},
    {"1:2:3:4:5:6:7:10.0.0.1", false},
    {"::ffff:010.0.0.1", false},
    {"::ffff:10.0.0", false},
    {"::ffff:10.0.0.256", false},
    {"10.0.0.1::", false},
    {"::10.0.0.1:1", false},
    {"1::2::3", false},
    {":::", false},
    {":1::", false},
    {"::1:", false},
    {"1:", false},
    {":", false},
    {"00001::", false},
    {"g::1", false},
    {"[::1]", false},
    // with a prefix length
    {"10.0.0.0/8", true},
    {"10.0.0.1/32", true},
    {"10.0.0.1/0", true},
    {"10.1.2.3/8", true},  // need not be the network's first address
    {"10.0.0.1/33", false},
    {"10.0.0.1/", false},
    {"10.0.0.1/-1", false},
    {"10.0.0.1/+8", false},
    {"10.0.0.1/08", false},
    {"10.0.0.1/8/8", false},
    {"10.0.0.1/ 8", false},
    {"2001:db8::/32", true},
    {"::/0", true},
    {"::1/128", true},
    {"::1/129", false},
    {"::ffff:10.0.0.1/96", true},
    {"fe80::1%eth0/64", false},
    {"/8", false},
    // anything else
    {"", false},
    {"localhost", false},
    {"pbx.example.com", false},
    {"10.0.0.1:80", false},
};

TEST(Valid, IPAddresses) {
  for (const auto& c : kAddresses) EXPECT_EQ(Valid::IPAddress(c.text), c.valid) << c.text;
}

// The address part agrees with the C library's strict parser, which accepts
// exactly the RFC 4291 forms and dotted decimal without leading zeros.
TEST(Valid, AddressesWithoutPrefixAgreeWithInetPton) {
  // Entries with a prefix length are skipped, since inet_pton parses a bare address only.
  for (const auto& c : kAddresses) {
    std::string text = c.text;
    if (text.find('/') != std::string::npos) continue;
    unsigned char buf[16];
    bool v6 = text.find(':') != std::string::npos;
    // inet_pton returns 1 only for a parsed address and 0 for text not in the family's form.
    bool libc = inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), buf) == 1;
    EXPECT_EQ(Valid::IPAddress(text), libc) << text;
  }
}

}  // namespace
}  // namespace vo
