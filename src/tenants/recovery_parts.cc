// The reads of LXD and the store that every kind of settlement makes, and
// the dial plan's rebuild that several end with.
#include "tenants/recovery_parts.h"

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/log.h"
#include "host/kamailio.h"
#include "host/lxc.h"
#include "store/tenants.h"
#include "tenants/dial_plan.h"
#include "tenants/report.h"

namespace vo::settlement {

using namespace tenant_report;

User journal_user(const TenantTask& t) {
  User user;
  user.username = t.user;
  return user;
}

std::set<std::string> lxd_names() {
  std::set<std::string> names;
  for (const LxdInstance& c : lxc->Instances()) names.insert(c.name);
  return names;
}

std::optional<LxdInstance> listed(const std::string& name) {
  for (LxdInstance& c : lxc->Instances())
    if (c.name == name) return std::move(c);
  return std::nullopt;
}

// No other stored tenant holds the name (one made since may have taken it).
bool own_name(const std::string& name, const std::string& id) {
  std::optional<Tenant> holder = TenantWithName(name);
  return !holder || holder->id == id;
}

std::string stored_text(const std::optional<Tenant>& stored) {
  return stored ? "tenant stored with status " + stored->status : "tenant not stored";
}

std::string container_text(const std::set<std::string>& names, const std::string& name) {
  return (names.contains(name) ? "container " : "no container ") + name;
}

void rebuild_dial_plan(const TenantTask& t, const std::string& name) {
  Try([] { RebuildDialPlan(); }).Catch([&](const WrappedError& e) {
    log::Error(audit("CONFIGURATION", "tenant-dial-plan-rebuild-failed", journal_user(t), "", t.id, name,
                     {{"error", e.message()}}));
  });
}

}  // namespace vo::settlement
