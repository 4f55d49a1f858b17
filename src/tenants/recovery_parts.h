// What the settlement of each kind of journal row shares (tenants/recovery.h
// says what each kind settles): the account of what a settlement found and
// did, the reads of LXD and the store that every kind makes, and the
// settlement of each kind, one file each, that recovery.cc hands the rows to.
// Internal to the tenants layer.
//
// Thread-safe as tenants/recovery.h says: only where no tenant task body runs.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "host/lxc.h"
#include "store/records.h"
#include "store/tenant_tasks.h"
#include "store/tenants.h"

namespace vo::settlement {

// What a settlement found and what it did, for the event row and the record;
// `name` is the tenant's name once settled.
struct settled {
  std::string name;
  std::string found;
  std::string done;
};

// The user that a row names, for the records.
User journal_user(const TenantTask& t);
// The names of the containers LXD lists.
std::set<std::string> lxd_names();
// The container LXD lists under NAME, if any.
std::optional<LxdInstance> listed(const std::string& name);
// No other stored tenant holds the name.
bool own_name(const std::string& name, const std::string& id);
// What a settlement found of the stored tenant, and of a container of NAME.
std::string stored_text(const std::optional<Tenant>& stored);
std::string container_text(const std::set<std::string>& names, const std::string& name);
// Rebuilds the dial plan; a failure is the ERROR record
// "tenant-dial-plan-rebuild-failed" and does not hold the settlement.
void rebuild_dial_plan(const TenantTask& t, const std::string& name);

// The settlement of each kind of row; each raises what stops it, and `s`
// holds what was found before. A creation's (recovery_create.cc):
settled undo_creation(const TenantTask& t, settled& s);
// A removal's (recovery_remove.cc):
settled finish_removal(const TenantTask& t);
// An update's (recovery_update.cc), and its add-on packages
// (recovery_packages.cc):
settled settle_update(const TenantTask& t, settled& s);
void settle_packages(const TenantTask& t, const Tenant& stored, const std::string& name, settled& s);
// A start's, a stop's and an upgrade's, run again (recovery_run_again.cc):
settled run_again(const TenantTask& t, int64_t task_id);
settled upgrade_again(const TenantTask& t, int64_t task_id);

}  // namespace vo::settlement
