/*
 * Records events as rows of `events` and reads them back. `create_event` turns the data into JSON
 * text, inserts it with the current Unix seconds, then trims the table to the newest rows;
 * `CreateEvent` runs it in a transaction of its own. `select_events` builds one query from the
 * optional condition, binds the limit last and decodes each stored data text back into a map.
 * `ListAllEvents` and `ListUserEvents` each run it in their own transaction.
 */
#include "store/events.h"

#include <exception>

namespace vo {

namespace {

std::string encode(const std::optional<EventData>& data) {
  // Writes the literal "null" for absent data; `decode` turns it back into an empty map.
  if (!data) return "null";
  try {
    // std::map keeps the keys sorted. Text that is not UTF-8 is replaced
    // rather than failing the operation that records the event.
    return nlohmann::json(*data).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    // Library exceptions become store errors carrying the library's message, so callers catch one
    // kind of failure.
    throw NewError("%s", e.what());
  }
}

EventData decode(const std::string& text) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    throw NewError("%s", e.what());
  }
  // This is where the "null" that `encode` writes for absent data comes back.
  if (value.is_null()) return {};
  if (!value.is_object()) throw NewError("event data is not a JSON object: %s", value.type_name());
  EventData data;
  // Each member keeps its own JSON value, so arrays, numbers and nested objects survive the round
  // trip.
  for (auto& [key, member] : value.items()) data[key] = member;
  return data;
}

}  // namespace

void create_event(Tx& tx, const std::string& event, const std::string& username, const std::string& remote_address,
                  const std::optional<EventData>& data) {
  std::string text = encode(data);
  // The time is cut to whole seconds, so events within the same second share a timestamp.
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  exec(tx, "insert into events(type, timestamp, data, user, remote_address) values (?,?,?,?,?)",
       {event, now, text, username, remote_address});
  // Ties the literal 150 in the query below to `kEventsKept`; changing the constant stops
  // compilation until the SQL is changed too.
  static_assert(kEventsKept == 150);
  // After the insert, a table of 151 rows loses its row with the lowest id, leaving the 150 with
  // the highest ids.
  exec(tx, "delete from events where id not in (select id from events order by id desc limit 150)");
}

void CreateEvent(const std::string& event, const std::string& username, const std::string& remote_address,
                 const std::optional<EventData>& data) {
  db->begin([&](Tx& tx) { create_event(tx, event, username, remote_address, data); });
}

std::vector<Event> select_events(Tx& tx, int64_t limit, const std::string& condition, const SqlArgs& args) {
  std::string sql = "select id, timestamp, user, type, remote_address, data from events";
  if (!condition.empty()) sql += " where " + condition;
  sql += " order by id desc limit ?";
  SqlArgs bound = args;
  // The limit must be bound after the condition's arguments because "limit ?" follows the where
  // clause; `ListUserEvents` binds the username first, then the limit.
  bound.emplace_back(limit);
  std::vector<Event> events;
  query(tx, sql, bound,
        [&](int64_t id, int64_t timestamp, std::string user, std::string type, std::string remote_address,
            std::string data) {
          Event e;
          e.id = id;
          e.username = user;
          e.event = type;
          e.when = std::chrono::system_clock::time_point(std::chrono::seconds(timestamp));
          e.remote_address = remote_address;
          // One undecodable row raises and aborts the whole listing.
          e.data = decode(data);
          events.push_back(std::move(e));
        });
  return events;
}

std::vector<Event> ListAllEvents(int64_t limit) {
  std::vector<Event> events;
  db->begin([&](Tx& tx) { events = select_events(tx, limit); });
  return events;
}

std::vector<Event> ListUserEvents(const std::string& username, int64_t limit) {
  std::vector<Event> events;
  db->begin([&](Tx& tx) { events = select_events(tx, limit, "user = ?", {username}); });
  return events;
}

}  // namespace vo
