/*
 * Implements the computed views of an LXD container: its IPv4 address, the filtering keys its NIC
 * still lacks, and the limits parsed from its configuration. Each view reads only the struct's
 * fields, so it reflects whatever the adapter filled in.
 */
#include "host/lxc.h"

#include <re2/re2.h>

#include <charconv>

#include "core/util.h"

namespace vo {

LXC* lxc = nullptr;

std::string LxdInstance::IP4Address() const {
  if (!given_ip4.empty()) return given_ip4;
  auto it = state.network.find("eth0");
  if (it == state.network.end()) return "";
  for (const auto& a : it->second.addresses) {
    if (a.family == "inet" && a.scope == "global") return a.address;
  }
  return "";
}

std::vector<std::string> LxdInstanceNic::MissingFiltering() const {
  if (device.empty()) return {};
  std::vector<std::string> keys = {kMacFilteringKey};
  if (managed_network || config.contains("ipv4.address")) keys.push_back(kIPv4FilteringKey);
  // Keys already set to exactly "true" are dropped; any other value, such as "false", still counts
  // as missing.
  std::erase_if(keys, [&](const std::string& key) {
    auto it = config.find(key);
    return it != config.end() && it->second == "true";
  });
  return keys;
}

namespace {

int64_t parse_int64(const std::string& digits) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The pattern hands over digits only, so in practice only a value past 64 bits fails here.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    throw NewError("strconv.ParseInt: parsing %q: value out of range", digits);
  }
  return value;
}

}  // namespace

double LxdInstance::CPULimit() const {
  static const RE2 pattern(R"((\d+)ms/(\d+)ms)");
  std::string quota, period;
  if (!RE2::PartialMatch(config.cpu_allowance, pattern, &quota, &period)) return 0;
  int64_t first = parse_int64(quota);
  int64_t second = parse_int64(period);
  // An allowance with no time of its own names no number of cores.
  if (first == 0) return 0;
  // E.g. "50ms/100ms" gives 100 / 50 = 2 cores.
  return static_cast<double>(second) / static_cast<double>(first);
}

double LxdInstance::MemoryLimit() const { return Util::ParseSize(config.memory); }

double LxdInstance::DiskspaceLimit() const {
  auto it = devices.find("root");
  // A root device mounted elsewhere, or no root device at all, gives no disk limit.
  if (it == devices.end() || it->second.path != "/") return 0;
  return Util::ParseSize(it->second.size);
}

}  // namespace vo
