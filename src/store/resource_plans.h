// Resource plans: named tenant sizes (table `resource_limits`) that the console
// lists and replaces as a whole. Tenants name their plan by identifier in
// `containers.resource_plan`; nothing keeps that reference valid, so a deleted
// plan leaves its tenants with an identifier that reads as no plan.
//
// Public operations are one transaction each and raise; a raise rolls the whole
// operation back. The internal ones take the caller's transaction.
//
// Thread-safe: yes (through the store lock).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/db.h"

namespace vo {

struct ResourcePlan {
  std::string id;  // a CreateUUID identifier; empty for a plan not yet stored
  std::string name;
  std::string description;
  double diskspace = 0;  // gigabytes
  double memory = 0;     // gigabytes
  double cpu = 0;        // cores

  // Stores the plan under a new identifier (memory_type "hard") and sets `id`.
  void insert(Tx& tx);
  // Writes name, description, memory, cpu and diskspace to the row with `id`;
  // an identifier without a row changes nothing.
  void update(Tx& tx) const;
  // The first failing rule raises; limits are inclusive, and a value that is
  // not a finite number fails its rule:
  //   "Resource plan name cannot be empty", "Resource plan name must be unique",
  //   "Disk Space is invalid. Must be at least 4GB",
  //   "Memory value is invalid. Must be at least 0.5GB",
  //   "CPU Cores value is invalid. Must be at least 0.1"
  void validate(Tx& tx) const;
  // True when a stored plan of exactly this name (case-sensitive) has another
  // identifier; a plan without identifier collides with every plan of its name.
  bool name_taken(Tx& tx) const;
};

// The plans where `condition` holds ("" for every plan; e.g. "uuid = ?" with
// its arguments), in the database's order. NULL description reads as "", NULL
// numbers as 0.
std::vector<ResourcePlan> select_resource_plans(Tx& tx, const std::string& condition = "", const SqlArgs& args = {});
std::string get_resource_plan_name(Tx& tx, const std::string& id);
std::set<std::string> resource_plan_uuids(Tx& tx);

std::optional<ResourcePlan> GetResourcePlan(const std::string& id);
// Adds the members "diskspace", "memory" and "cpu", in that order: the sizes
// as the reply records of plans and tenants carry them.
void AddSizeMembers(nlohmann::ordered_json& record, double diskspace, double memory, double cpu);

// When `id` is not empty and names a stored plan, its disk, memory and CPU
// replace the three values; otherwise they stay as they are (and "" reads
// nothing).
void ApplyResourcePlanLimits(const std::string& id, double& diskspace, double& memory, double& cpu);
// The plan's name, or "" when no plan has that identifier.
std::string GetResourcePlanName(const std::string& id);
std::vector<ResourcePlan> ListResourcePlans();

// Replaces the plan list by `plans`, in one transaction. Each plan in order:
// its disk truncated to whole gigabytes, validated against the table as it
// stands (earlier plans of the list already written), then updated when it has
// an identifier or inserted under a new one. A stored plan the list does not
// name is deleted, in use or not. Any refusal raises and changes nothing.
void SetResourcePlans(std::vector<ResourcePlan> plans);

}  // namespace vo
