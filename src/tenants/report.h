// How the tenant operations report: pushes to the requester and the System
// Owners, event rows and JSON log records. Internal to the tenants layer.
//
// Thread-safe: each call is one push walk, one store operation or one log
// record; none may be made while the store lock is held.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "store/events.h"
#include "store/records.h"

namespace vo::tenant_report {

// The push {"event", "data"} to the user's connections and every System
// Owner's; the data's members go out in ascending order of their names.
void push(const std::string& event, const std::string& user_id, const nlohmann::json& data);

// The group "tenant" of a JSON log record.
nlohmann::ordered_json tenant_group(const std::string& id, const std::string& name);

// A JSON log record's attributes: "category", "event", then `details` in their
// order, then "user" (the user name), "host" and the group "tenant".
nlohmann::ordered_json audit(const std::string& category, const std::string& event, const User& user,
                             const std::string& host, const std::string& id, const std::string& name,
                             const nlohmann::ordered_json& details = nlohmann::ordered_json::object());

// One step of a tenant's life reported the three ways, in this order: the
// event row (data {"uuid", "name"}), the INFO record, the push (data
// {"task_id", "uuid", "name"}).
void report_step(const std::string& event, const std::string& category, const std::string& record_event,
                 const User& user, const std::string& host, const std::string& id, const std::string& name,
                 int64_t task_id);

// Removes the tenant's SIP proxy rows. A tenant without rows is fine; any
// other failure is written as the ERROR record
// "tenant-sip-domain-removal-failed" {"error"} and raised, so that the caller
// keeps the work due (its journal row, or the stored tenant of a scan) and
// the next scan tries again: rows left behind would refuse the rows of the
// next tenant that gets the address. Rows another stored tenant holds under
// its name in other letter case stay.
void remove_sip_domain(const User& user, const std::string& host, const std::string& id, const std::string& name);

}  // namespace vo::tenant_report
