/*
 * Maps ResourcePlan values to and from rows of resource_limits. The member functions and the
 * lowercase helpers work in a transaction the caller supplies; the capitalized functions each open
 * one with db->begin and call those helpers. SetResourcePlans is the public writer: it checks each
 * plan against the table as earlier plans in the same list left it, updates or inserts that plan,
 * and at the end deletes the rows the list never mentioned.
 */
#include "store/resource_plans.h"

#include <cmath>

#include "core/util.h"

namespace vo {

void ResourcePlan::insert(Tx& tx) {
  // A fresh identifier on every call, so inserting the same object twice stores two rows.
  id = Util::CreateUUID();
  // memory_type is the literal 'hard' in the statement, not a field of the plan.
  exec(tx,
       "insert into resource_limits(uuid, name, description, memory_type, cpu, diskspace, memory) "
       "values (?,?,?,'hard',?,?,?)",
       {id, name, description, cpu, diskspace, memory});
}

void ResourcePlan::update(Tx& tx) const {
  exec(tx, "update resource_limits set name = ?, description = ?, memory = ?, cpu = ?, diskspace = ? where uuid = ?",
       {name, description, memory, cpu, diskspace, id});
}

void ResourcePlan::validate(Tx& tx) const {
  if (name.empty()) throw NewError("Resource plan name cannot be empty");
  if (name_taken(tx)) throw NewError("Resource plan name must be unique");
  // isfinite comes first because NaN fails every comparison and would otherwise pass the "< 4"
  // test.
  if (!std::isfinite(diskspace) || diskspace < 4) throw NewError("Disk Space is invalid. Must be at least 4GB");
  if (!std::isfinite(memory) || memory < 0.5) throw NewError("Memory value is invalid. Must be at least 0.5GB");
  if (!std::isfinite(cpu) || cpu < 0.1) throw NewError("CPU Cores value is invalid. Must be at least 0.1");
}

bool ResourcePlan::name_taken(Tx& tx) const {
  // "=" on text compares byte for byte (the column has the BINARY collation).
  for (const ResourcePlan& other : select_resource_plans(tx, "name = ?", {name}))
    if (other.id != id) return true;
  return false;
}

std::vector<ResourcePlan> select_resource_plans(Tx& tx, const std::string& condition, const SqlArgs& args) {
  std::string sql = "select uuid, name, coalesce(description, ''), diskspace, memory, cpu from resource_limits";
  // The condition is pasted in as SQL text; its values belong in args, bound to its placeholders.
  if (!condition.empty()) sql += " where " + condition;
  std::vector<ResourcePlan> plans;
  query(tx, sql, args,
        [&](std::string id, std::string name, std::string description, double diskspace, double memory, double cpu) {
          // Aggregate order: id, name, description, diskspace, memory, cpu must match the struct's
          // field order.
          plans.push_back(ResourcePlan{id, name, description, diskspace, memory, cpu});
        });
  return plans;
}

std::string get_resource_plan_name(Tx& tx, const std::string& id) {
  std::string name;
  // When no row matches, the callback never runs and the name stays empty.
  query(tx, "select name from resource_limits where uuid = ?", {id}, [&](std::string n) { name = n; });
  return name;
}

std::set<std::string> resource_plan_uuids(Tx& tx) {
  std::set<std::string> ids;
  query(tx, "select uuid from resource_limits", {}, [&](std::string id) { ids.insert(id); });
  return ids;
}

std::optional<ResourcePlan> GetResourcePlan(const std::string& id) {
  std::optional<ResourcePlan> plan;
  db->begin([&](Tx& tx) {
    std::vector<ResourcePlan> found = select_resource_plans(tx, "uuid = ?", {id});
    // uuid is the primary key, so at most one row comes back.
    if (!found.empty()) plan = found.front();
  });
  return plan;
}

void AddSizeMembers(nlohmann::ordered_json& record, double diskspace, double memory, double cpu) {
  record["diskspace"] = diskspace;
  record["memory"] = memory;
  record["cpu"] = cpu;
}

void ApplyResourcePlanLimits(const std::string& id, double& diskspace, double& memory, double& cpu) {
  if (id.empty()) return;
  if (std::optional<ResourcePlan> plan = GetResourcePlan(id)) {
    diskspace = plan->diskspace;
    memory = plan->memory;
    cpu = plan->cpu;
  }
}

std::string GetResourcePlanName(const std::string& id) {
  std::string name;
  db->begin([&](Tx& tx) { name = get_resource_plan_name(tx, id); });
  return name;
}

std::vector<ResourcePlan> ListResourcePlans() {
  std::vector<ResourcePlan> plans;
  db->begin([&](Tx& tx) { plans = select_resource_plans(tx); });
  return plans;
}

void SetResourcePlans(std::vector<ResourcePlan> plans) {
  db->begin([&](Tx& tx) {
    // Starts with every stored id; each updated plan takes its id out, and whatever is left is
    // deleted at the end.
    std::set<std::string> unlisted = resource_plan_uuids(tx);
    for (ResourcePlan& plan : plans) {
      // Truncation goes toward zero: 4.9 becomes 4 and passes the 4 GB rule, while 3.9 becomes 3
      // and fails it.
      plan.diskspace = std::trunc(plan.diskspace);
      plan.validate(tx);
      if (!plan.id.empty()) {
        plan.update(tx);
        unlisted.erase(plan.id);
      } else {
        plan.insert(tx);
      }
    }
    // The deletes run after every plan is written; a raise earlier in the loop means none of them
    // happen.
    for (const std::string& id : unlisted) exec(tx, "delete from resource_limits where uuid = ?", {id});
  });
}

}  // namespace vo
