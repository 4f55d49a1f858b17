// A fake LXD for the container scan: what LXD and the PBX inside each
// container report, set by the test; every other operation is unfaked.
// Thread-safe: the scan reads several containers at once.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kit/kit.h"

namespace vo::testing {

// What LXD and the PBX inside report for one container.
struct Reported {
  std::string status = "Running";
  std::string system_name = "Acme PBX";
  std::string serial = "QZ-1";
  std::string version = "6.2.1";
  int64_t extensions = 12;
  std::map<std::string, int64_t> metrics;  // by metric name; 0 when missing
  int64_t va_minutes = 0;
  std::string address = "10.99.0.7";
  std::string given;                       // the address LXD gave (LxdInstance::given_ip4)
  std::map<std::string, std::string> nic;  // eth0's keys; no NIC when empty
  bool managed_network = false;
  std::string created_for;  // the creation mark (kCreatedForKey)
};

class ReportingLXC : public UnfakedLXC {
 public:
  std::vector<LxdInstance> Instances() override {
    std::lock_guard g(mutex);
    listings++;
    if (down) throw NewError("failed to connect to LXD: connection refused");
    std::vector<LxdInstance> all;
    for (const auto& [name, r] : lxd) {
      LxdInstance c;
      c.name = name;
      c.status = r.status;
      if (!r.address.empty()) c.state.network["eth0"].addresses = {{"inet", r.address, "global"}};
      c.config.cpu_allowance = "100ms/150ms";
      c.config.memory = "2GiB";
      c.devices["root"] = {"/", "20GiB"};
      c.given_ip4 = r.given;
      c.nic = nic_of(r);
      c.config.created_for = r.created_for;
      all.push_back(c);
    }
    return all;
  }
  std::string SystemName(const std::string& name) override { return read(name).system_name; }
  std::string SerialNumber(const std::string& name) override { return read(name).serial; }
  std::string VersionNumber(const std::string& name) override { return read(name).version; }
  int64_t Extensions(const std::string& name) override { return read(name).extensions; }
  int64_t GetMetric(const std::string& name, const std::string& metric) override {
    Reported r = read(name);
    auto it = r.metrics.find(metric);
    return it == r.metrics.end() ? 0 : it->second;
  }
  int64_t GetVADurationMinutes(const std::string& name) override { return read(name).va_minutes; }
  // Records the call; the keys are on from then on, or LXD refuses them.
  std::vector<std::string> FilterNic(const std::string& name) override {
    std::lock_guard g(mutex);
    filtered.push_back(name);
    if (refuse_filtering) throw NewError("Invalid devices: Device validation failed for \"eth0\"");
    Reported& r = lxd.at(name);
    std::vector<std::string> keys = nic_of(r).MissingFiltering();
    for (const std::string& k : keys) r.nic[k] = "true";
    return keys;
  }

  std::mutex mutex;
  std::map<std::string, Reported> lxd;
  bool down = false;
  bool refuse_filtering = false;
  std::vector<std::string> filtered;  // FilterNic's calls
  int listings = 0;
  int reads = 0;

 private:
  static LxdInstanceNic nic_of(const Reported& r) {
    if (r.nic.empty()) return {};
    return {"eth0", r.nic, "lxdbr0", r.managed_network, "00:16:3e:00:00:01"};
  }
  Reported read(const std::string& name) {
    std::lock_guard g(mutex);
    reads++;
    return lxd.at(name);
  }
};

}  // namespace vo::testing
