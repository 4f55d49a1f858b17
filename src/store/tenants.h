// Tenant records: the `Tenant` record over the tables `containers`,
// `container_details` and `container_apps`; the validation every new or
// changed tenant passes (plan, host name, minimums, host capacity under
// over-provisioning, owner); the removal of a tenant with every row that refers
// to it.
//
// Public operations are one transaction each under the store lock and raise
// the store's errors, rolling back; the internal ones take the caller's
// transaction. Reads of a missing tenant give none or ""; setters and removal
// of a missing tenant change nothing and report nothing. Records returned are
// copies owned by the caller.
//
// The validation compares with the host's capacity that the caller read before
// (store/resources.h); the store asks the host nothing.
//
// Thread-safe: yes (through the store lock).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/resources.h"
#include "store/tenant_apps.h"

namespace vo {

// One stored tenant.
struct Tenant {
  std::string id;                // containers.uuid
  std::string reseller_id;       // owner: a Reseller's user identifier, or ""
  std::string resource_plan_id;  // the plan the sizes come from, or ""
  std::string name;              // unique (case-sensitive); also the container's name
  std::string system_name;
  std::string serial_number;
  std::string version_number;
  std::string status;  // "uninitialized", "running", "stopped" or LXD's word, lower case
  int64_t extensions = 0;
  std::string ip4_address;
  double diskspace = 0;  // gigabytes
  double memory = 0;     // gigabytes
  double cpu = 0;        // cores
  std::string company_name;
  std::string contact_name;
  std::string phone_number;
  std::string contact_address;
  std::string email_address;
  std::string notes;
  // The name of the tenant's own API key, recorded when the store made the
  // key (AddTenantApiKey, store/api_keys.h); "" for none. What binds the key
  // to the tenant is the pairing on the key's row, never this name.
  std::string api_key_name;
  // Only keys of `app_table` appear.
  std::map<std::string, TenantApp> apps;
};

// ---- reading ----

std::optional<Tenant> GetTenant(const std::string& id);
// The same as GetTenant.
std::optional<Tenant> FetchTenant(const std::string& id);
// Exactly that name, letter case included.
std::optional<Tenant> TenantWithName(const std::string& name);
// Tenant names are one name whatever their ASCII letter case: the SIP proxy's
// database and Apache compare host names without case, so two tenants whose
// names differ only in case would take each other's SIP rows and requests.
// The stored name of a tenant other than `except_id` that equals `name` when
// ASCII letter case is ignored and differs from it exactly (the exact name is
// the unique index's business), the first in byte order; "" for none.
std::string TenantNameTwin(const std::string& name, const std::string& except_id);
// The refusal of such a name: "Tenant name %s differs only in letter case
// from the tenant %s", the name asked for, then the stored one.
inline constexpr const char* kTenantNameTwinMessage = "Tenant name %s differs only in letter case from the tenant %s";
void RefuseTenantNameTwin(const std::string& name, const std::string& except_id);
// In no defined order.
std::vector<Tenant> ListTenants();
// The tenants whose name, system name, serial, status or version contains the
// text, by SQLite's LIKE: ASCII letters match in either case, "%" and "_" in
// the text are wildcards, "" matches every tenant.
std::vector<Tenant> FindTenants(const std::string& text);
// The identifier of the tenant with that name, or "".
std::string TenantID(const std::string& name);
// Every tenant's identifier by its name, from one read: a name found here is
// one TenantID finds (the same exact bytes).
std::map<std::string, std::string> TenantIDsByName();
std::string GetTenantName(const std::string& id);

// ---- creating, checking, removing ----

// validate_tenant then insert_tenant; returns the new identifier. With a
// plan, the record's sizes become the plan's (the caller sizes the container
// from the record). A taken name fails on the unique index with SQLite's text
// "UNIQUE constraint failed: containers.name", after all rules have passed;
// a name another tenant holds in other letter case fails before any rule,
// with kTenantNameTwinMessage.
std::string InsertTenant(Tenant& record, const HostCapacity& host);
// validate_tenant of the record as it would be after a change (its own
// current sizes do not count against the capacity).
void ValidateTenant(const Tenant& record, const HostCapacity& host);
// delete_tenant_rows in its own transaction.
void DeleteTenantRows(const std::string& id);
// Records a tenant LXD reports and the store lacks, without validation: empty
// owner and plan, a details row without details. Returns the new identifier,
// or "" with nothing stored when a stored tenant has the name in other letter
// case.
std::string InsertScannedTenant(const std::string& name, const std::string& system_name, const std::string& serial,
                                const std::string& status, double cpu, double memory, double diskspace,
                                const std::string& version, int64_t extensions, const std::string& ip4_address);

// ---- single values ----

void SetTenantStatus(const std::string& id, const std::string& status);
void SetTenantAddress(const std::string& id, const std::string& ip4_address);
void SetTenantSerial(const std::string& id, const std::string& serial);
void SetTenantVersion(const std::string& id, const std::string& version);
void SetTenantExtensions(const std::string& id, int64_t extensions);
void SetTenantSystemName(const std::string& id, const std::string& system_name);
// A taken name fails on the unique index.
void SetTenantName(const std::string& id, const std::string& name);
// Checked in the transaction that stores it, as validate_tenant checks it:
// an owner that is neither empty nor a stored Reseller (one removed since the
// caller validated) raises "Tenant reseller is invalid" and stores nothing.
void SetTenantOwner(const std::string& id, const std::string& owner);
void SetTenantResourceLimit(const std::string& id, const std::string& plan_id, double diskspace, double memory,
                            double cpu);
// validate_tenant on the record (its messages), then the record's plan and
// sizes stored, in one transaction: the capacity rules see the other tenants
// as they are stored at that moment, so two changes checked earlier one beside
// the other cannot both be stored when together they do not fit.
void ValidateAndSetTenantResourceLimit(const Tenant& record, const HostCapacity& host);
// Replaces the details row.
void SetTenantDetails(const std::string& id, const std::string& company_name, const std::string& contact_name,
                      const std::string& phone, const std::string& address, const std::string& email,
                      const std::string& notes);

// ---- inside a transaction ----

// The rules in this order; the first failure raises its message:
//   "Resource plan invalid" (a plan identifier no plan has; otherwise the
//       plan's disk, CPU and memory replace the record's),
//   "Tenant hostname cannot be empty. <br/>Hostname can contain only letters and digits",
//   "Tenant hostname is invalid. <br/>Hostname can contain only letters and digits and must start with a letter",
//   "Amount of disk space must be at least 4GB",
//   "Amount of CPU cores must be at least 0.1 of a core",
//   "Amount of memory must be at least 0.5GB",
//   "CPU over-provision must be a positive number greater than zero",
//   "Memory over-provision must be a positive number greater than zero",
//   "Cannot allocate tenant. Not enough free CPU available",
//   "Cannot allocate tenant. Not enough free memory available",
//   "Cannot allocate tenant. Not enough free disk space available",
//   "Tenant reseller is invalid" (an owner that is not a stored Reseller).
// Minimums pass at the limit (a size that is not a number fails); a tenant
// that brings a sum exactly to the capacity passes. The capacities are
// `host`'s, unrounded: processors x cpu_overprovision / 100, memory GB x
// memory_overprovision / 100, and the pool (never over-provisioned), each
// beside the other tenants' sums (the record's own identifier left out).
void validate_tenant(Tx& tx, Tenant& record, const HostCapacity& host);
// Inserts the tenant (status "uninitialized") and its details; no add-on row.
std::string insert_tenant(Tx& tx, const Tenant& record);
// Removes the tenant's own whitelist services, its entries' service links, its
// entries, port mappings, details, tenant row, add-on rows and DID routes.
// Global services and other tenants' rows stay. An empty identifier removes
// nothing.
void delete_tenant_rows(Tx& tx, const std::string& id);
// The tenants matching `condition` (appended to the query over `containers c`
// left-joined with `container_details d`, e.g. "where c.uuid = ?"), with their
// details and add-on rows.
std::vector<Tenant> select_tenants(Tx& tx, const std::string& condition = "", const SqlArgs& args = {});
std::string get_tenant_name(Tx& tx, const std::string& id);
// TenantNameTwin and RefuseTenantNameTwin inside the caller's transaction.
std::string tenant_name_twin(Tx& tx, const std::string& name, const std::string& except_id);
void refuse_tenant_name_twin(Tx& tx, const std::string& name, const std::string& except_id);

}  // namespace vo
