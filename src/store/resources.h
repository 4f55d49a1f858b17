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
// The store asks the host nothing: the caller reads the host's capacity
// (tenants/host_capacity.h) and hands it over, so that no transaction waits on
// the host. Public operations are one transaction each and raise their
// messages (nothing is written then); the internal ones take the caller's
// transaction.
//
// Thread-safe: yes (through the store lock).
#pragma once

#include <cstdint>
#include <functional>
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

// clang-format off
template <class J>
  requires nlohmann::detail::is_basic_json<J>::value
void to_json(J& j, const HwData& h) {
  // clang-format on
  j = J{{"cpu", h.cpu}, {"memory", h.memory}, {"diskspace", h.diskspace}};
}

// The host's capacity as the host reports it; a figure that could not be read
// is 0, and the capacity rule that compares it refuses.
struct HostCapacity {
  int64_t processors = 0;  // cores
  int64_t memory = 0;      // kibibytes
  int64_t pool = 0;        // the storage pool "default", bytes
};

// Reads the host's capacity; called once, outside any transaction.
using HostCapacityReader = std::function<HostCapacity()>;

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

// Raises the first failing rule:
//   "CPU over-provision value is invalid. Must be a positive number"     (cpu < 0 or not finite)
//   "Memory over-provision value is invalid. Must be a positive number"  (memory < 0 or not finite)
//   "The new overprovisioning CPU value will result in less than the currently allocated resources"
//   "The new overprovisioning Memory value will result in less than the currently allocated resources"
// The last two compare the allocated sums with the host's processors x cpu /
// 100 and with its memory (rounded to two decimals) x memory / 100; equality
// passes. The pool of `host` is not read.
void OverprovValidate(Tx& tx, double cpu, double memory, const HostCapacity& host);

// Checks and writes the four settings in one transaction; true when the stored
// interface changed. Raises, before anything else, "Interface is not defined"
// for an interface that is empty once trimmed and "Invalid interface name" for
// one that Valid::InterfaceName refuses; only then reads the host
// (`read_host`) and checks OverprovValidate's messages. The image is not
// checked.
bool UpdateSettings(const SettingsValues& values, const HostCapacityReader& read_host);
// OverprovValidate, then both percentages written as numbers ("150.0").
void UpdateOverprovision(double cpu, double memory, const HostCapacity& host);

// Server, allocated and allowed resources. Not one transaction: the settings,
// the host (`read_host`, outside any transaction) and the allocated sums are
// read one after the other. Raises, before the host is read: "failed to parse
// cpu_overprovision setting", "failed to parse memory_overprovision setting"
// (missing, or not a finite decimal number).
ResourcesUtilizationInfo GetResourcesUtilizationInfo(const HostCapacityReader& read_host);

}  // namespace vo
