/*
 * Builds the tenant layer's reports. `push` hands JSON to the hub for the user and the System
 * Owners. `audit` assembles an ordered log record that ends with a nested tenant group.
 * `report_step` combines an event row, an INFO record and a push for one step. `remove_sip_domain`
 * runs the whole SIP removal inside `AsError`, so any failure, including an unreadable lookup, is
 * logged once as an ERROR audit record before it is raised again.
 */
#include "tenants/report.h"

#include "core/log.h"
#include "host/kamailio.h"
#include "server/hub.h"
#include "store/tenants.h"

namespace vo::tenant_report {

void push(const std::string& event, const std::string& user_id, const nlohmann::json& data) {
  // The caller's plain json already keeps its keys sorted, so the ordered copy made here keeps
  // that ascending order rather than insertion order.
  hub().NotifyUserAndSystemOwners(event, user_id, nlohmann::ordered_json(data));
}

nlohmann::ordered_json tenant_group(const std::string& id, const std::string& name) {
  nlohmann::ordered_json group;
  group["uuid"] = id;
  group["name"] = name;
  return group;
}

nlohmann::ordered_json audit(const std::string& category, const std::string& event, const User& user,
                             const std::string& host, const std::string& id, const std::string& name,
                             const nlohmann::ordered_json& details) {
  nlohmann::ordered_json record;
  record["category"] = category;
  record["event"] = event;
  // A details key equal to "category" or "event" replaces that value in place; one equal to
  // "user", "host" or "tenant" is overwritten by the assignments that follow.
  for (const auto& [key, value] : details.items()) record[key] = value;
  record["user"] = user.username;
  record["host"] = host;
  record["tenant"] = tenant_group(id, name);
  return record;
}

void report_step(const std::string& event, const std::string& category, const std::string& record_event,
                 const User& user, const std::string& host, const std::string& id, const std::string& name,
                 int64_t task_id) {
  CreateEvent(event, user.username, host, EventData{{"uuid", id}, {"name", name}});
  log::Info(audit(category, record_event, user, host, id, name));
  push(event, user.id, {{"task_id", task_id}, {"uuid", id}, {"name", name}});
}

void remove_sip_domain(const User& user, const std::string& host, const std::string& id, const std::string& name) {
  Error removed = AsError([&] {
    // The SIP database finds a name's rows in any letter case: with another
    // tenant of this name in other case and no rows in this spelling, the
    // rows it would remove are that tenant's.
    if (!TenantNameTwin(name, id).empty()) {
      KamailioDomain own = kamailio->GetDomain(name);
      if (own.Unreadable()) throw *own.error;
      // Returning here leaves `removed` empty, so a twin-held name with no rows in this spelling
      // counts as done, not failed.
      if (own.Missing()) return;
    }
    // An unconfigured SIP proxy is not a failure; any other error is thrown inside the lambda so
    // the single handler below logs and raises it.
    if (Error e = kamailio->RemoveDomain(name); e && !KamailioNotConfigured(e)) throw *e;
  });
  if (removed) {
    log::Error(audit("CONFIGURATION", "tenant-sip-domain-removal-failed", user, host, id, name,
                     {{"error", removed->message()}}));
    throw *removed;
  }
}

}  // namespace vo::tenant_report
