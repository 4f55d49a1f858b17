#include "host/lxc.h"

#include <re2/re2.h>

#include <charconv>

#include "core/util.h"

namespace vo {

LXC* lxc = nullptr;

std::string LxdInstance::IP4Address() const {
  auto it = State.Network.find("eth0");
  if (it == State.Network.end()) return "";
  for (const auto& a : it->second.Addresses) {
    if (a.Family == "inet" && a.Scope == "global") return a.Address;
  }
  return "";
}

namespace {

int64_t parse_int64(const std::string& digits) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    throw NewError("strconv.ParseInt: parsing %q: value out of range", digits);
  }
  return value;
}

}  // namespace

double LxdInstance::CPULimit() const {
  static const RE2 pattern(R"((\d+)ms/(\d+)ms)");
  std::string quota, period;
  if (!RE2::PartialMatch(Config.CPUAllowance, pattern, &quota, &period)) return 0;
  int64_t first = parse_int64(quota);
  int64_t second = parse_int64(period);
  // An allowance with no time of its own names no number of cores.
  if (first == 0) return 0;
  return static_cast<double>(second) / static_cast<double>(first);
}

double LxdInstance::MemoryLimit() const { return Util::ParseSize(Config.Memory); }

double LxdInstance::DiskspaceLimit() const {
  auto it = Devices.find("root");
  if (it == Devices.end() || it->second.Path != "/") return 0;
  return Util::ParseSize(it->second.Size);
}

}  // namespace vo
