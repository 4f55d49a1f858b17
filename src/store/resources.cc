/*
 * Turns the stored tenants, the two over-provisioning settings and a host capacity supplied by the
 * caller into the figures of the resource page, and guards writes of those settings.
 * get_allocated_resources sums the containers table. OverprovValidate compares those sums with the
 * host's capacity scaled by the proposed percentages. UpdateSettings and UpdateOverprovision run
 * that check and then write inside the same transaction. GetResourcesUtilizationInfo only reads:
 * it parses the stored percentages and combines them with the host figures.
 */
#include "store/resources.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/text.h"
#include "core/util.h"
#include "store/settings.h"
#include "store/settings_keys.h"

namespace vo {

namespace {

// A stored percentage: the whole text a finite decimal number.
bool parse_percentage(const std::string& text, double& value) {
  // A leading blank or any x, X, n or N is refused before strtod runs, which rules out its
  // hexadecimal, inf and nan forms; "1e3" is still accepted.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) ||
      text.find_first_of("xXnN") != std::string::npos)
    return false;
  char* end = nullptr;
  // Cleared first so that an ERANGE left over from an earlier call is not read as overflow here.
  errno = 0;
  value = std::strtod(text.c_str(), &end);
  // end must reach the end of the text, so "150.0 " with a trailing blank fails.
  return end == text.c_str() + text.size() && errno != ERANGE && std::isfinite(value);
}

void write_overprovision(Tx& tx, double cpu, double memory) {
  set_setting(tx, setting::kCpuOverprovision, Arg(cpu));
  set_setting(tx, setting::kMemoryOverprovision, Arg(memory));
}

}  // namespace

// For example 15.6768 becomes 1567.68, rounds to 1568, and comes back as 15.68.
double round2(double value) { return std::round(value * 100) / 100; }

// For example 16777216 KiB / 1024 / 1024 = 16 GB.
double memory_gigabytes(int64_t kibibytes) { return static_cast<double>(kibibytes) / 1024 / 1024; }

HwData get_allocated_resources(Tx& tx, const std::string& except) {
  HwData sums;
  // The aggregate yields one row, so the callback runs once; with except "" only a tenant stored
  // under an empty uuid is left out.
  query(tx, "select sum(cpu), sum(memory), sum(diskspace) from containers where uuid != ?", {except},
        [&](double cpu, double memory, double diskspace) {
          sums = HwData{cpu, memory, diskspace};
        });
  return sums;
}

HwData GetAllocatedResources(const std::string& except) {
  HwData sums;
  db->begin([&](Tx& tx) { sums = get_allocated_resources(tx, except); });
  return sums;
}

void OverprovValidate(Tx& tx, double cpu, double memory, const HostCapacity& host) {
  double processors = static_cast<double>(host.processors);
  // Rounded like the figure on the resource page, so this check and the page agree.
  double host_memory = round2(memory_gigabytes(host.memory));
  HwData allocated = get_allocated_resources(tx, "");
  if (!std::isfinite(cpu) || cpu < 0) throw NewError("CPU over-provision value is invalid. Must be a positive number");
  if (!std::isfinite(memory) || memory < 0)
    throw NewError("Memory over-provision value is invalid. Must be a positive number");
  // Example: 4 processors at 150 allow 6 cores; an allocation of 6.0 passes and 6.1 raises.
  if (allocated.cpu > cpu * processors / 100)
    throw NewError("The new overprovisioning CPU value will result in less than the currently allocated resources");
  if (allocated.memory > memory * host_memory / 100)
    throw NewError("The new overprovisioning Memory value will result in less than the currently allocated resources");
}

bool UpdateSettings(const SettingsValues& values, const HostCapacityReader& read_host) {
  bool changed = false;
  // Trimmed before both checks and before storing, so " eth0 " is saved as "eth0".
  std::string interface = TrimSpace(values.interface);
  if (interface.empty()) throw NewError("Interface is not defined");
  if (!Valid::InterfaceName(interface)) throw NewError("Invalid interface name");
  // Read after the interface checks and before the transaction opens, so a refused interface never
  // reaches the host.
  const HostCapacity host = read_host();
  db->begin([&](Tx& tx) {
    OverprovValidate(tx, values.cpu_overprovision, values.memory_overprovision, host);
    // Read before the write so the old value can be compared; a missing setting reads "", so the
    // first save reports a change.
    std::string previous = get_setting(tx, setting::kInterface);
    write_overprovision(tx, values.cpu_overprovision, values.memory_overprovision);
    set_setting(tx, setting::kInterface, interface);
    set_setting(tx, setting::kPbxImage, values.pbx_image);
    changed = interface != previous;
  });
  return changed;
}

void UpdateOverprovision(double cpu, double memory, const HostCapacity& host) {
  db->begin([&](Tx& tx) {
    OverprovValidate(tx, cpu, memory, host);
    write_overprovision(tx, cpu, memory);
  });
}

ResourcesUtilizationInfo GetResourcesUtilizationInfo(const HostCapacityReader& read_host) {
  ResourcesUtilizationInfo info;
  std::map<std::string, std::string> settings = ListSettings();
  // operator[] puts "" into the local copy for a missing name, and parse_percentage refuses "".
  if (!parse_percentage(settings[setting::kCpuOverprovision], info.overprov_cpu))
    throw NewError("failed to parse cpu_overprovision setting");
  if (!parse_percentage(settings[setting::kMemoryOverprovision], info.overprov_memory))
    throw NewError("failed to parse memory_overprovision setting");

  const HostCapacity host = read_host();
  info.server.cpu = round2(static_cast<double>(host.processors));
  info.server.memory = round2(memory_gigabytes(host.memory));
  // Bytes over 1024 three times: 107374182400 bytes gives 100 GB.
  info.server.diskspace = round2(static_cast<double>(host.pool) / 1024 / 1024 / 1024);

  info.allocated = GetAllocatedResources("");

  // Example: 8 cores at 150 percent allow 12 cores.
  info.allowed.cpu = round2(info.server.cpu * info.overprov_cpu / 100);
  info.allowed.memory = round2(info.overprov_memory / 100 * info.server.memory);
  // Disk gets no percentage; the allowed disk is the pool size.
  info.allowed.diskspace = info.server.diskspace;
  return info;
}

}  // namespace vo
