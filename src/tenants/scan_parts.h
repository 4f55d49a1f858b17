// What the files of the container scan share (tenants/scan.h says what one
// scan does): what the scan knows of each tenant name, and the piece each
// file reads and converges, which scan.cc runs in its order. Internal to the
// tenants layer.
//
// Thread-safe as tenants/scan.h says: each piece runs on the scan's own task.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/lxc.h"
#include "tenants/recovery.h"

namespace vo::container_scan {

// What the scan knows of one tenant name: the stored values and what the
// container reports.
struct container_details {
  std::string uuid;
  std::string name;
  std::string owner;
  bool exists = false;
  bool known = false;
  std::string system_name, serial, status, version;
  int64_t extensions = 0;
  std::string address;
  std::string actual_system_name, actual_serial, actual_status, actual_version;
  int64_t actual_extensions = 0;
  // By add-on key, for the keys of kUsageMetrics (scan_facts.cc).
  std::map<std::string, int64_t> actual_usage;
  std::string actual_address;  // once settled, the address to store (tenants/tenant_address.h)
  bool address_given = false;  // LXD gave it
  bool filter_due = false;     // its NIC lacks filtering LXD could do
  double actual_cpu_limit = 0, actual_memory_limit = 0, actual_diskspace_limit = 0;
  // The stored usage of each of the tenant's add-on rows.
  std::map<std::string, int64_t> apps;
};

// One container whose facts are to be read.
struct fact_read {
  container_details* details;
  const LxdInstance* record;
  bool usage;  // the usage metrics too (a known tenant)
};

// What a scan has to do once every entry is settled.
struct scan_outcome {
  bool changed = false;  // Apache reload
  bool rebuild_firewall = false;
  bool rebuild_dial_plan = false;
};

// Stored tenants whose names are one name when ASCII letter case is ignored
// (a pair stored before names were compared so): by the name in lower case,
// the stored names in byte order. Names without such a twin are left out.
using name_twins = std::map<std::string, std::vector<std::string>>;

// The container facts (scan_facts.cc): reads those of every container of
// `reads` at once; raises the first failure once every reader has ended.
void read_all_facts(const std::vector<fact_read>& reads);

// Stored tenants whose names differ only in letter case (scan_name_twins.cc):
// found, and reported once per process.
name_twins find_name_twins(const std::map<std::string, container_details>& by_name);
void report_name_twins(const name_twins& twins);

// A stored tenant whose container LXD no longer lists under its name
// (scan_lost.cc): followed to the container its creation marked under
// another name, or lost.
void follow_renamed_containers(std::map<std::string, container_details>& by_name,
                               const std::vector<LxdInstance>& listed, const RecordedTenants& recorded,
                               scan_outcome& outcome);
void remove_and_notify(const container_details& d, scan_outcome& outcome);

// A known tenant's stored facts follow its container's (scan_known.cc); true
// when the address changed. Its NIC is filtered.
bool update_and_notify(const container_details& d, scan_outcome& outcome);
void filter_nic(const container_details& d);

// A container the store does not know (scan_adopt.cc): whether its name may
// be adopted, the records of one left alone, and its adoption.
bool adoptable_name(const std::string& name);
void report_refused_name(const std::string& name);
void report_twin_container(const std::string& name, const std::string& twin);
void create_and_notify(const container_details& d);

// The SIP proxy rows of every routed tenant, made again where they do not
// route to its address (scan_sip_rows.cc).
void heal_sip_rows(const std::map<std::string, container_details>& by_name, const RecordedTenants& recorded,
                   const name_twins& twins, scan_outcome& outcome);

}  // namespace vo::container_scan
