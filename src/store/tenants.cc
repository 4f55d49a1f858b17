/*
 * Stores and reads tenant records across `containers`, `container_details` and `container_apps`.
 * Every record read goes through select_tenants, which joins a tenant with its details and then
 * attaches its add-on rows. Each public function wraps the lower-case ones, which take the
 * caller's transaction, in one db->begin. Creation runs the letter-case twin check, then
 * validate_tenant (plan sizes, name, minimums, capacity, owner), then the insert, all in one
 * transaction, so a failure stores nothing. Removal deletes every row that refers to the tenant,
 * in an order that keeps the whitelist subquery able to find its rows.
 */
#include "store/tenants.h"

#include <cmath>

#include "core/util.h"
#include "store/app_table.h"
#include "store/resource_plans.h"
#include "store/resources.h"
#include "store/settings.h"
#include "store/settings_keys.h"

namespace vo {

namespace {

// The role a user must hold to own a tenant, as check_owner compares it.
constexpr Role kReseller = 2;

// Ends with a space so that select_tenants can append a condition such as "where c.uuid = ?"; the
// left join keeps tenants that have no details row.
constexpr const char* kSelectTenants =
    "select c.uuid, c.name, c.system_name, c.serial, c.version, c.status, c.ip4_address, c.extensions, "
    "c.owner, c.resource_plan, c.diskspace, c.memory, c.cpu, d.company_name, d.contact_name, d.phone, "
    "d.address, d.email, d.notes, c.api_key_name from containers c left join container_details d on c.uuid = d.uuid ";

// Takes the list by value so that the first tenant can be moved out; an empty result gives no
// tenant.
std::optional<Tenant> first(std::vector<Tenant> found) {
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

// Runs select_tenants with one bound value in its own transaction; GetTenant and TenantWithName
// use it.
std::optional<Tenant> select_one(const std::string& condition, const std::string& value) {
  std::optional<Tenant> found;
  db->begin([&](Tx& tx) { found = first(select_tenants(tx, condition, {value})); });
  return found;
}

// One update of the tenant's row.
void set_columns(const std::string& sql, const SqlArgs& args) {
  db->begin([&](Tx& tx) { exec(tx, sql, args); });
}

// Zero or less, and not a number, refuse alike.
bool positive(double factor) { return factor > 0; }

// An owner is none (empty) or a stored Reseller.
void check_owner(Tx& tx, const std::string& owner) {
  if (owner.empty()) return;
  // An owner identifier that is missing, maps to a null entry or has another role is refused
  // alike.
  const auto& users = tx.db().users_by_id;
  auto it = users.find(owner);
  if (it == users.end() || !it->second || it->second->role != kReseller) throw NewError("Tenant reseller is invalid");
}

}  // namespace

// ---- reading ----

std::vector<Tenant> select_tenants(Tx& tx, const std::string& condition, const SqlArgs& args) {
  // Keyed by identifier: the map puts the result in identifier byte order and lets the add-on pass
  // find each tenant.
  std::map<std::string, Tenant> selected;
  query(tx, kSelectTenants + condition, args,
        [&](std::string id, std::string name, std::string system_name, std::string serial, std::string version,
            std::string status, std::string ip4_address, int64_t extensions, std::string owner, std::string plan,
            double diskspace, double memory, double cpu, std::string company_name, std::string contact_name,
            std::string phone, std::string address, std::string email, std::string notes, std::string key_name) {
          Tenant& c = selected[id];
          c.id = id;
          c.reseller_id = owner;
          c.resource_plan_id = plan;
          c.name = name;
          c.system_name = system_name;
          c.serial_number = serial;
          c.version_number = version;
          c.status = status;
          c.extensions = extensions;
          c.ip4_address = ip4_address;
          c.diskspace = diskspace;
          c.memory = memory;
          c.cpu = cpu;
          c.company_name = company_name;
          c.contact_name = contact_name;
          c.phone_number = phone;
          c.contact_address = address;
          c.email_address = email;
          c.notes = notes;
          c.api_key_name = key_name;
        });
  // Every add-on row is read, whatever the condition; rows of tenants outside the selection, and
  // keys missing from app_table, are skipped.
  query(tx, "select container, name, usage, max, status from container_apps", {},
        [&](std::string tenant, std::string key, int64_t usage, int64_t max, bool active) {
          auto it = selected.find(tenant);
          if (it == selected.end() || !app_table.count(key)) return;
          // The usage of "extensions" comes from the tenant's extension count, not from the stored
          // column.
          if (key == "extensions") usage = it->second.extensions;
          it->second.apps[key] = TenantApp{usage, max, active};
        });
  std::vector<Tenant> list;
  list.reserve(selected.size());
  // Moved out in map order, that is, by ascending identifier.
  for (auto& [id, c] : selected) list.push_back(std::move(c));
  return list;
}

std::string get_tenant_name(Tx& tx, const std::string& id) {
  std::string name;
  // No row leaves the name empty.
  query(tx, "select name from containers where uuid = ?", {id}, [&](std::string n) { name = n; });
  return name;
}

std::optional<Tenant> GetTenant(const std::string& id) { return select_one("where c.uuid = ?", id); }

std::optional<Tenant> FetchTenant(const std::string& id) { return GetTenant(id); }

std::optional<Tenant> TenantWithName(const std::string& name) { return select_one("where c.name = ?", name); }

std::string tenant_name_twin(Tx& tx, const std::string& name, const std::string& except_id) {
  // The query leaves out the exact name and except_id, and the rows come in name order, so only
  // the first twin is kept. Example: with "Alpha" stored, asking "alpha" gives "Alpha", while
  // asking "Alpha" gives "".
  std::string twin;
  // SQLite's NOCASE folds the ASCII letters alone, as LowerAscii does.
  query(tx, "select name from containers where name = ? collate nocase and name <> ? and uuid <> ? order by name",
        {name, name, except_id}, [&](std::string n) {
          if (twin.empty()) twin = std::move(n);
        });
  return twin;
}

std::string TenantNameTwin(const std::string& name, const std::string& except_id) {
  std::string twin;
  db->begin([&](Tx& tx) { twin = tenant_name_twin(tx, name, except_id); });
  return twin;
}

void refuse_tenant_name_twin(Tx& tx, const std::string& name, const std::string& except_id) {
  if (std::string twin = tenant_name_twin(tx, name, except_id); !twin.empty())
    throw NewError(kTenantNameTwinMessage, name, twin);
}

void RefuseTenantNameTwin(const std::string& name, const std::string& except_id) {
  db->begin([&](Tx& tx) { refuse_tenant_name_twin(tx, name, except_id); });
}

std::vector<Tenant> ListTenants() {
  std::vector<Tenant> list;
  db->begin([&](Tx& tx) { list = select_tenants(tx); });
  return list;
}

std::vector<Tenant> FindTenants(const std::string& text) {
  // Wrapping the text in % turns LIKE into a contains test; the same pattern is bound once for
  // each searched column.
  std::string pattern = "%" + text + "%";
  std::vector<Tenant> list;
  db->begin([&](Tx& tx) {
    list = select_tenants(tx,
                          "where c.name like ? or c.system_name like ? or c.serial like ? or c.status like ? "
                          "or c.version like ?",
                          {pattern, pattern, pattern, pattern, pattern});
  });
  return list;
}

std::string TenantID(const std::string& name) {
  std::string id;
  db->begin(
      [&](Tx& tx) { query(tx, "select uuid from containers where name = ?", {name}, [&](std::string v) { id = v; }); });
  return id;
}

std::map<std::string, std::string> TenantIDsByName() {
  std::map<std::string, std::string> ids;
  db->begin([&](Tx& tx) {
    query(tx, "select name, uuid from containers", {},
          [&](std::string name, std::string id) { ids.emplace(std::move(name), std::move(id)); });
  });
  return ids;
}

std::string GetTenantName(const std::string& id) {
  std::string name;
  db->begin([&](Tx& tx) { name = get_tenant_name(tx, id); });
  return name;
}

// ---- validation, insertion, removal ----

void validate_tenant(Tx& tx, Tenant& record, const HostCapacity& host) {
  // A host fact that could not be read is 0, and its capacity rule refuses.
  double processors = static_cast<double>(host.processors);
  double host_memory = memory_gigabytes(host.memory);
  // Dividing by 1024 three times turns bytes into gigabytes: 536870912000 becomes 500.
  double pool = static_cast<double>(host.pool) / 1024 / 1024 / 1024;
  // The sums already allocated, to which each capacity rule adds the record's size; the record's
  // identifier is passed so that its own current sizes are left out.
  HwData allocated = get_allocated_resources(tx, record.id);

  // With a plan, the plan's sizes replace the record's before the minimums and the capacity are
  // checked, so the checks judge the plan's sizes rather than the request's.
  if (!record.resource_plan_id.empty()) {
    std::vector<ResourcePlan> plans = select_resource_plans(tx, "uuid = ?", {record.resource_plan_id});
    if (plans.empty()) throw NewError("Resource plan invalid");
    record.diskspace = plans.front().diskspace;
    record.cpu = plans.front().cpu;
    record.memory = plans.front().memory;
  }
  if (record.name.empty())
    throw NewError("Tenant hostname cannot be empty. <br/>Hostname can contain only letters and digits");
  if (!Valid::ContainerName(record.name))
    throw NewError(
        "Tenant hostname is invalid. <br/>Hostname can contain only letters and digits and must start with a letter");
  // "Not at least" rather than "below", so that a size that is no number fails.
  if (!(record.diskspace >= 4)) throw NewError("Amount of disk space must be at least 4GB");
  if (!(record.cpu >= 0.1)) throw NewError("Amount of CPU cores must be at least 0.1 of a core");
  if (!(record.memory >= 0.5)) throw NewError("Amount of memory must be at least 0.5GB");

  // An empty or non-numeric setting reads as NaN, which positive refuses.
  double cpu_overprovision = get_float_setting(tx, setting::kCpuOverprovision);
  if (!positive(cpu_overprovision)) throw NewError("CPU over-provision must be a positive number greater than zero");
  double memory_overprovision = get_float_setting(tx, setting::kMemoryOverprovision);
  if (!positive(memory_overprovision))
    throw NewError("Memory over-provision must be a positive number greater than zero");

  // The capacity is processors × percentage / 100. For example, 8 processors at 150 give 12 cores;
  // 11.5 allocated plus 0.5 asked equals 12 and passes, because only a sum above the capacity
  // fails.
  if (allocated.cpu + record.cpu > processors * cpu_overprovision / 100)
    throw NewError("Cannot allocate tenant. Not enough free CPU available");
  if (allocated.memory + record.memory > host_memory * memory_overprovision / 100)
    throw NewError("Cannot allocate tenant. Not enough free memory available");
  // Compared in gigabytes, the unit of record.diskspace.
  if (allocated.diskspace + record.diskspace > pool)
    throw NewError("Cannot allocate tenant. Not enough free disk space available");

  // The owner is checked last, so capacity messages come before an invalid reseller.
  check_owner(tx, record.reseller_id);
}

std::string insert_tenant(Tx& tx, const Tenant& record) {
  // The identifier is made here, not by the database, and returned to the caller.
  std::string id = Util::CreateUUID();
  // Serial, version and address start empty, status starts as "uninitialized" and extensions start
  // at 0.
  exec(tx,
       "insert into containers(uuid, name, system_name, owner, resource_plan, diskspace, memory, cpu, serial, "
       "version, status, extensions, ip4_address) values (?,?,?,?,?,?,?,?,'','','uninitialized',0,'')",
       {id, record.name, record.system_name, record.reseller_id, record.resource_plan_id, record.diskspace,
        record.memory, record.cpu});
  // Every inserted tenant gets a details row, even when all the details are empty.
  exec(tx,
       "insert into container_details(uuid, company_name, contact_name, phone, address, email, notes) "
       "values (?,?,?,?,?,?,?)",
       {id, record.company_name, record.contact_name, record.phone_number, record.contact_address, record.email_address,
        record.notes});
  return id;
}

void delete_tenant_rows(Tx& tx, const std::string& id) {
  // Global services are stored with an empty `container`: an empty identifier
  // would take them with it.
  if (id.empty()) return;
  exec(tx, "delete from whitelist_services where container = ?", {id});
  // This must run before container_whitelists is emptied, because the subquery finds the mappings
  // through the tenant's whitelist rows, which would be gone afterwards.
  exec(tx,
       "delete from whitelist_service_mappings where whitelist in (select uuid from container_whitelists "
       "where container = ?)",
       {id});
  exec(tx, "delete from container_whitelists where container = ?", {id});
  exec(tx, "delete from network_mappings where container = ?", {id});
  exec(tx, "delete from container_details where uuid = ?", {id});
  exec(tx, "delete from containers where uuid = ?", {id});
  exec(tx, "delete from container_apps where container = ?", {id});
  exec(tx, "delete from did_routing where uuid = ?", {id});
}

std::string InsertTenant(Tenant& record, const HostCapacity& host) {
  std::string id;
  db->begin([&](Tx& tx) {
    // Before the other rules: a name that is taken says so whatever else the
    // request asks.
    refuse_tenant_name_twin(tx, record.name, "");
    // validate_tenant may rewrite the record's sizes from its plan, and the caller sees them
    // because record is a reference.
    validate_tenant(tx, record, host);
    // Reached only when neither check threw; an exact-name duplicate is not caught above and is
    // left to the insert.
    id = insert_tenant(tx, record);
  });
  return id;
}

void ValidateTenant(const Tenant& record, const HostCapacity& host) {
  // Validated on a copy so that a plan's sizes do not overwrite the caller's record.
  Tenant copy = record;
  db->begin([&](Tx& tx) { validate_tenant(tx, copy, host); });
}

void DeleteTenantRows(const std::string& id) {
  db->begin([&](Tx& tx) { delete_tenant_rows(tx, id); });
}

std::string InsertScannedTenant(const std::string& name, const std::string& system_name, const std::string& serial,
                                const std::string& status, double cpu, double memory, double diskspace,
                                const std::string& version, int64_t extensions, const std::string& ip4_address) {
  // Made before the transaction and cleared when a letter-case twin is found, so an empty return
  // means nothing was stored.
  std::string id = Util::CreateUUID();
  db->begin([&](Tx& tx) {
    // Only a twin that differs in letter case is checked here; an exact name match does not clear
    // the identifier.
    if (!tenant_name_twin(tx, name, "").empty()) {
      id.clear();
      return;
    }
    exec(tx,
         "insert into containers(uuid, name, system_name, serial, version, status, extensions, ip4_address, cpu, "
         "memory, diskspace) values (?,?,?,?,?,?,?,?,?,?,?)",
         {id, name, system_name, serial, version, status, extensions, ip4_address, cpu, memory, diskspace});
    // Only the identifier is given, so the details row carries no details.
    exec(tx, "insert into container_details(uuid) values (?)", {id});
  });
  return id;
}

// ---- single values ----

void SetTenantStatus(const std::string& id, const std::string& status) {
  // Each setter is one update in its own transaction; a missing tenant matches no row and nothing
  // changes.
  set_columns("update containers set status = ? where uuid = ?", {status, id});
}

void SetTenantAddress(const std::string& id, const std::string& ip4_address) {
  set_columns("update containers set ip4_address = ? where uuid = ?", {ip4_address, id});
}

void SetTenantSerial(const std::string& id, const std::string& serial) {
  set_columns("update containers set serial = ? where uuid = ?", {serial, id});
}

void SetTenantVersion(const std::string& id, const std::string& version) {
  set_columns("update containers set version = ? where uuid = ?", {version, id});
}

void SetTenantExtensions(const std::string& id, int64_t extensions) {
  set_columns("update containers set extensions = ? where uuid = ?", {extensions, id});
}

void SetTenantSystemName(const std::string& id, const std::string& system_name) {
  set_columns("update containers set system_name = ? where uuid = ?", {system_name, id});
}

void SetTenantName(const std::string& id, const std::string& name) {
  set_columns("update containers set name = ? where uuid = ?", {name, id});
}

void SetTenantOwner(const std::string& id, const std::string& owner) {
  db->begin([&](Tx& tx) {
    check_owner(tx, owner);
    exec(tx, "update containers set owner = ? where uuid = ?", {owner, id});
  });
}

void SetTenantResourceLimit(const std::string& id, const std::string& plan_id, double diskspace, double memory,
                            double cpu) {
  // Stores the values as given, without validate_tenant; ValidateAndSetTenantResourceLimit is the
  // checked form.
  set_columns("update containers set resource_plan = ?, diskspace = ?, memory = ?, cpu = ? where uuid = ?",
              {plan_id, diskspace, memory, cpu, id});
}

void ValidateAndSetTenantResourceLimit(const Tenant& record, const HostCapacity& host) {
  // The checks run on a copy, because validate_tenant may rewrite the sizes and record is const.
  Tenant checked = record;
  db->begin([&](Tx& tx) {
    validate_tenant(tx, checked, host);
    exec(tx, "update containers set resource_plan = ?, diskspace = ?, memory = ?, cpu = ? where uuid = ?",
         {record.resource_plan_id, record.diskspace, record.memory, record.cpu, record.id});
  });
}

void SetTenantDetails(const std::string& id, const std::string& company_name, const std::string& contact_name,
                      const std::string& phone, const std::string& address, const std::string& email,
                      const std::string& notes) {
  db->begin([&](Tx& tx) {
    // Deleting and then inserting replaces the row whether or not one existed, all in one
    // transaction.
    exec(tx, "delete from container_details where uuid = ?", {id});
    // A missing tenant gets no details row.
    exec(tx,
         "insert into container_details(uuid, company_name, contact_name, phone, address, email, notes) "
         "select ?,?,?,?,?,?,? where exists (select 1 from containers where uuid = ?)",
         {id, company_name, contact_name, phone, address, email, notes, id});
  });
}

}  // namespace vo
