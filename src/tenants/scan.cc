// The container scan: what the store holds against what LXD reports, piece
// by piece (scan_parts.h) in the order of one scan.
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/text.h"
#include "host/apache.h"
#include "host/firewall.h"
#include "host/kamailio.h"
#include "host/lxc.h"
#include "store/tenants.h"
#include "tenants/dial_plan.h"
#include "tenants/firewall.h"
#include "tenants/recovery.h"
#include "tenants/scan.h"
#include "tenants/scan_parts.h"
#include "tenants/tenant_address.h"
#include "tenants/tenant_keys.h"

namespace vo {
namespace {

using namespace container_scan;

void scan() {
  log::Debug("Performing container scan...");
  std::map<std::string, container_details> by_name;
  const std::vector<Tenant> stored = ListTenants();
  AddressView addresses = ReadAddressView(stored);
  for (const Tenant& c : stored) {
    container_details& d = by_name[c.name];
    d.known = true;
    d.uuid = c.id;
    d.name = c.name;
    d.owner = c.reseller_id;
    d.system_name = c.system_name;
    d.serial = c.serial_number;
    d.status = c.status;
    d.version = c.version_number;
    d.extensions = c.extensions;
    d.address = c.ip4_address;
    for (const auto& [key, app] : c.apps) d.apps[key] = app.usage;
  }

  const name_twins twins = find_name_twins(by_name);
  report_name_twins(twins);

  // Nothing is changed before LXD has answered for every container.
  std::vector<LxdInstance> listed = lxc->Instances();
  std::vector<fact_read> reads;
  for (const LxdInstance& c : listed) {
    std::string status = LowerAscii(c.status);
    auto known = by_name.find(c.name);
    if (known == by_name.end()) {
      if (!adoptable_name(c.name)) {
        report_refused_name(c.name);
        continue;
      }
      known = by_name.emplace(c.name, container_details{}).first;
      known->second.name = c.name;
    }
    container_details& d = known->second;
    d.exists = true;
    d.actual_status = status;
    if (status == "running") {
      reads.push_back({&d, &c, d.known});
      d.filter_due = d.known && !c.nic.MissingFiltering().empty();
    }
  }
  read_all_facts(reads);

  // A tenant whose interrupted task is not settled yet is neither lost nor found.
  const RecordedTenants recorded = ListRecordedTenants();
  auto left_to_settlement = [&](const container_details& d) {
    return recorded.names.contains(d.name) || (d.known && recorded.ids.contains(d.uuid));
  };
  // Its creation is queued or running: the container comes with it.
  auto lost = [](const container_details& d) { return !d.exists && d.status != "uninitialized"; };
  scan_outcome outcome;
  // A lost tenant whose container was renamed behind its back follows it.
  follow_renamed_containers(by_name, listed, recorded, outcome);
  // The names that stay held after the removals, in lower case, each with
  // its holder: a container whose name one of them has in other letter case
  // is not adopted (a lost tenant's name is free again for its container).
  std::map<std::string, std::string> held;
  for (const auto& [name, d] : by_name)
    if (d.known && (left_to_settlement(d) || !lost(d))) held.emplace(LowerAscii(name), name);
  for (const std::string& name : recorded.names) held.emplace(LowerAscii(name), name);

  // The lost first, so that their names are free for the adoptions.
  for (auto& [name, d] : by_name) {
    if (left_to_settlement(d) || !lost(d)) continue;
    // A host piece that could not be cleaned keeps the stored tenant for
    // the next scan, and the other tenants are still looked after.
    outcome.changed = true;
    auto& gone = d;  // clang 14 (the fuzz tree) captures no structured binding
    if (Error e = AsError([&] { remove_and_notify(gone, outcome); })) {
      log::Debug("Lost tenant %s is kept for the next scan: %v", gone.name, *e);
    }
  }
  for (auto& [name, d] : by_name) {
    if (left_to_settlement(d) || !d.exists) continue;
    if (d.actual_status == "running") {
      d.actual_address = AcceptedAddress(addresses, d.uuid, d.name, d.address, d.actual_address, d.address_given);
    }
    if (d.known) {
      if (update_and_notify(d, outcome)) outcome.changed = true;
      if (d.filter_due && d.status != "uninitialized") filter_nic(d);
    } else if (auto [holder, fresh] = held.emplace(LowerAscii(name), name); !fresh) {
      report_twin_container(name, holder->second);
    } else {
      create_and_notify(d);
      outcome.changed = true;
    }
  }
  heal_sip_rows(by_name, recorded, twins, outcome);
  if (outcome.changed) apache->Apply();
  // A rebuild that failed before (in a removal, say) is made again here.
  if (outcome.rebuild_firewall || firewall_stale) RebuildFirewall();
  if (outcome.rebuild_dial_plan) {
    Try([] { RebuildDialPlan(); }).Catch([](const WrappedError& e) {
      log::Error(
          ordered_json{{"category", "CONFIGURATION"}, {"event", "dial-plan-rebuild-failed"}, {"error", e.message()}});
    });
  }
  PublishTenantAddresses();
  log::Debug("Container scan completed");
}

}  // namespace

namespace {
std::function<bool()> settlement_gate;
}  // namespace

void SetSettlementGate(std::function<bool()> gate) { settlement_gate = std::move(gate); }

void scan_containers(int64_t task_id) noexcept {
  bool settle = true;
  if (settlement_gate) {
    if (Error e = AsError([&] { settle = settlement_gate(); })) settle = false;
  }
  if (settle) SettleTenantTasks(task_id);
  Try([] { scan(); }).Catch([](const WrappedError& e) { log::Debug("Error while scanning containers: %v", e); });
  // After the scan has stored which tenants run.
  GiveDueTenantApiKeys();
}

}  // namespace vo
