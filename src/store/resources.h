// Resource accounting and the settings the console saves: the host's server
// resources, what the stored tenants have allocated, what over-provisioning
// allows, and the checks that keep the two over-provisioning percentages from
// leaving the allocated tenants without room.
//
// Units: CPU in cores, memory and disk in gigabytes (the host reports memory in
// kibibytes and the pool in bytes; both are divided by 1024 per step). Where a
// figure is shown or compared against the percentages' writers, it is rounded
// to two decimals, half away from zero.
//
// The checks ask the host facts (`vo::host_system`) and the container adapter
// (`vo::lxc`) while the store lock is held. Public operations are one
// transaction each and raise their messages (nothing is written then); the
// internal ones take the caller's transaction.
//
// Thread-safe: yes (through the store lock).
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "store/db.h"

namespace vo {

// A CPU, memory and disk triple: cores, gigabytes, gigabytes.
struct HwData {
  double cpu = 0;
  double memory = 0;
  double diskspace = 0;
};

template <class J>
requires nlohmann::detail::is_basic_json<J>::value void to_json(J& j, const HwData& h) {
  j = J{{"cpu", h.cpu}, {"memory", h.memory}, {"diskspace", h.diskspace}};
}

struct ResourcesUtilizationInfo {
  HwData server;               // the host: processors, memory, storage pool
  HwData allocated;            // the sums over every stored tenant
  HwData allowed;              // server CPU and memory times their percentages; disk as the server's
  double overprov_cpu = 0;     // the CPU percentage as stored
  double overprov_memory = 0;  // the memory percentage as stored
};

// What the console's settings form saves.
struct SettingsValues {
  double cpu_overprovision = 0;
  double memory_overprovision = 0;
  std::string interface;  // a network interface name; stored trimmed
  std::string pbx_image;  // stored as given
};

// Two decimals, half away from zero.
double round2(double value);
// Host memory in gigabytes (kibibytes / 1024 / 1024), not rounded.
double memory_gigabytes(int64_t kibibytes);

// The sums of cpu, memory and diskspace over every stored tenant, whatever its
// status, except the one with identifier `except` ("" leaves none out); 0 over
// no rows.
HwData get_allocated_resources(Tx& tx, const std::string& except);
HwData GetAllocatedResources(const std::string& except = "");

// The first failing rule, or none:
//   "CPU over-provision value is invalid. Must be a positive number"     (cpu < 0 or not finite)
//   "Memory over-provision value is invalid. Must be a positive number"  (memory < 0 or not finite)
//   "The new overprovisioning CPU value will result in less than the currently allocated resources"
//   "The new overprovisioning Memory value will result in less than the currently allocated resources"
// The last two compare the allocated sums with processors x cpu / 100 and with
// the host memory (rounded to two decimals) x memory / 100; equality passes.
Error overprovValidate(Tx& tx, double cpu, double memory);

// Whether the text is a Linux interface name: 1 to 15 bytes (IFNAMSIZ - 1)
// without white space, control characters, "/" or ":". The name ends up in
// firewall rules, so every writer of the setting "interface" checks it.
bool ValidInterfaceName(const std::string& name);

// Checks and writes the four settings in one transaction; true when the stored
// interface changed. Raises, before anything else, "Interface is not defined"
// for an interface that is empty once trimmed and "Invalid interface name" for
// one that is no Linux interface name (1 to 15 bytes without white space,
// control characters, "/" or ":"); then overprovValidate's messages. The image
// is not checked.
bool UpdateSettings(const SettingsValues& values);
// overprovValidate, then both percentages written as numbers ("150.0").
void UpdateOverprovision(double cpu, double memory);

// Server, allocated and allowed resources. Not one transaction: the settings,
// the host facts (outside any transaction) and the allocated sums are read one
// after the other. Errors: "failed to parse cpu_overprovision setting",
// "failed to parse memory_overprovision setting" (missing, or not a finite
// decimal number).
std::pair<ResourcesUtilizationInfo, Error> GetResourcesUtilizationInfo();

}  // namespace vo
