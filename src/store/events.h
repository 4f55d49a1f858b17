// The event log: one row per recorded event, the newest 150 kept.
//
// Events are written in one place, `create_event`; the event names and the
// keys of their data belong to the operations that write them.
//
// Public operations are one transaction each under the store lock; internal
// ones take the caller's transaction. Errors raise (db.h).
//
// Thread-safe: yes (through the store lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/db.h"

namespace vo {

// An event's data: its keys and any JSON values.
using EventData = std::map<std::string, nlohmann::json>;

// One row of `events`.
struct Event {
  int64_t id = 0;                              // the row identifier
  std::string username;                        // column `user`: the acting user's name
  std::string event;                           // column `type`
  std::chrono::system_clock::time_point when;  // from the Unix seconds of `timestamp`
  std::string remote_address;
  EventData data;  // an event stored without data reads as empty
};

// The event record of the console: "id", "username", "event", "timestamp"
// (Unix seconds), "remote_address", "data" (an object, {} when empty).
// clang-format off
template <class J>
  requires nlohmann::detail::is_basic_json<J>::value
void to_json(J& j, const Event& e) {
  // clang-format on
  J data = J::object();
  for (const auto& [key, value] : e.data) data[key] = value;
  j = J{{"id", e.id},
        {"username", e.username},
        {"event", e.event},
        {"timestamp", std::chrono::duration_cast<std::chrono::seconds>(e.when.time_since_epoch()).count()},
        {"remote_address", e.remote_address},
        {"data", data}};
}

// The number of events the log keeps.
inline constexpr int64_t kEventsKept = 150;

// Appends an event stamped with the current time (data encoded as a JSON object
// with its keys in sorted order; absent data as null), then deletes all but the
// 150 rows with the highest identifiers.
void create_event(Tx& tx, const std::string& event, const std::string& username, const std::string& remote_address,
                  const std::optional<EventData>& data = std::nullopt);
void CreateEvent(const std::string& event, const std::string& username, const std::string& remote_address,
                 const std::optional<EventData>& data = std::nullopt);

// The rows where the condition holds (empty: every row), newest first, at most
// `limit`; the limit is bound after the condition's arguments. The condition is
// the calling code's own SQL text, never outside input. A stored data text
// that does not decode as a JSON object (or null) raises the decoder's message.
std::vector<Event> select_events(Tx& tx, int64_t limit, const std::string& condition = "", const SqlArgs& args = {});
std::vector<Event> ListAllEvents(int64_t limit);
// The events whose user is exactly that name.
std::vector<Event> ListUserEvents(const std::string& username, int64_t limit);

}  // namespace vo
