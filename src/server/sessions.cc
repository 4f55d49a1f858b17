/*
 * Keeps the in-memory session map in DB together with its per-key index (sessions_of_key) and its
 * lower bound of access times (sessions_accessed_bound), and answers the connection's user
 * questions from them. Readers look at the map inside a Tx, while every change is queued with
 * AfterCommit, so the map and both companions change together after commit. put_session makes room
 * under the per-key and global bounds before inserting; prune_sessions uses the access bound to
 * skip its walk. InstallSessions binds Client's User, Authenticated and Logout to the Connection*
 * functions through StoreSessions.
 */
#include "server/sessions.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/log.h"
#include "core/util.h"
#include "store/events.h"
#include "store/users.h"

namespace vo {
namespace {

// Pruning walks the map only when it holds more than this many sessions.
constexpr size_t kPruneAbove = 100;

// A function-local static; an empty function means the system clock.
std::function<SessionTime()>& clock_function() {
  static std::function<SessionTime()> clock;
  return clock;
}

// The binding behind Client::User, Authenticated and Logout.
class StoreSessions : public ClientSessions {
 public:
  ClientUser UserOf(const Client& client) override {
    User user = ConnectionUser(client);
    // ClientUser carries the role as an int.
    return ClientUser{user.id, static_cast<int>(user.role)};
  }
  bool Authenticated(const Client& client) override { return ConnectionAuthenticated(client); }
  void Logout(Client& client) override { ConnectionLogout(client); }
};

}  // namespace

Duration session_idle_timeout = std::chrono::minutes(30);

// Examples: "15" and "+15" give 15 minutes, "-5" gives -5 minutes (every session expired), and "",
// "15m", "abc" and "+-5" keep `current`.
Duration SessionTimeoutFromSetting(std::string_view text, Duration current) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    // from_chars takes no leading '+', so the plus is stripped here; refusing a '-' after it keeps
    // "+-5" from reading as -5.
    if (text.empty() || text[0] == '-') return current;
  }
  if (text.empty()) return current;
  // INT64_MAX divided by nanoseconds per minute (6e10) is 153,722,867, the largest minute count
  // whose nanoseconds still fit in int64.
  constexpr int64_t kMaxMinutes = std::numeric_limits<int64_t>::max() / (60LL * 1000 * 1000 * 1000);
  int64_t minutes = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), minutes);
  if (ec == std::errc::result_out_of_range) {
    // A count too long for int64 saturates toward its sign instead of falling back to `current`.
    minutes = text[0] == '-' ? -kMaxMinutes : kMaxMinutes;
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return current;
  }
  // Also catches counts that fit int64 but not the bound, e.g. 200000000 becomes 153722867.
  minutes = std::clamp(minutes, -kMaxMinutes, kMaxMinutes);
  return std::chrono::minutes(minutes);
}

SessionTime session_now() {
  const auto& clock = clock_function();
  return clock ? clock() : std::chrono::system_clock::now();
}

void SetSessionClock(std::function<SessionTime()> clock) { clock_function() = std::move(clock); }

// Written as "not later than" so a session is expired exactly at its edge: accessed 10:00 with a
// 30-minute timeout is expired at 10:30. A timeout of zero or less expires every session.
bool session_expired(const Session& s, SessionTime now) { return !(s.accessed + session_idle_timeout > now); }

std::string make_session_id(Tx& tx) {
  for (;;) {
    // 16 random bytes give 32 hex digits; a collision with a key already in the map draws again.
    std::string id = HexEncode(Util::RandomBytes(16));
    if (!tx.db().sessions.contains(id)) return id;
  }
}

namespace {

// Removes the session `id` from the map and from its key's sessions.
void erase_session(DB& d, const std::string& id) {
  // An unknown id does nothing, so a caller may pass an id that is already gone.
  auto it = d.sessions.find(id);
  if (it == d.sessions.end()) return;
  if (const std::string& key = it->second.api_key; !key.empty()) {
    if (auto mine = d.sessions_of_key.find(key); mine != d.sessions_of_key.end()) {
      // The key's set orders pairs by creation time, so its first element is the key's oldest
      // session.
      mine->second.erase({it->second.created, id});
      // Empty sets are dropped, so a missing entry means zero sessions for the key.
      if (mine->second.empty()) d.sessions_of_key.erase(mine);
    }
  }
  d.sessions.erase(it);
}

// The global bound passes an empty Session, so "app" appears only for the per-key bound.
ordered_json bound_record(const char* bound, size_t limit, const Session& ended) {
  ordered_json r{{"category", "SECURITY"}, {"event", "session-bound"}, {"bound", bound}, {"limit", limit}};
  if (!ended.api_key.empty()) r["app"] = ended.api_key;
  r["reason"] = "a login beyond the bound ended the oldest session";
  return r;
}

// Makes room for `s`: ends its key's oldest sessions beyond the key's bound,
// then, with the map full, the session least recently used. Writes one WARN
// record when a bound is hit, and again only after a login found it unmet.
void admit_session(DB& d, const Session& s) {
  if (!s.api_key.empty()) {
    auto mine = d.sessions_of_key.find(s.api_key);
    size_t held = mine == d.sessions_of_key.end() ? 0 : mine->second.size();
    // Below the bound the noted flag is cleared, so the next time the bound is hit a WARN is
    // written again.
    if (held < kMaxKeySessions) {
      d.session_key_bound_noted.erase(s.api_key);
    } else {
      if (d.session_key_bound_noted.insert(s.api_key).second) log::Warn(bound_record("key", kMaxKeySessions, s));
      // Evicts until one slot is free: with 16 held, the oldest goes, leaving 15, and the new
      // session makes 16.
      while (mine->second.size() >= kMaxKeySessions) {
        std::string oldest = mine->second.begin()->second;
        erase_session(d, oldest);
        // erase_session may have removed the key's set once it emptied, so the iterator is looked
        // up again before reuse.
        mine = d.sessions_of_key.find(s.api_key);
        if (mine == d.sessions_of_key.end()) break;
      }
    }
  }
  // The global bound is checked after the per-key evictions, which may already have made room.
  if (d.sessions.size() < kMaxSessions) {
    d.session_bound_noted = false;
    return;
  }
  if (!d.session_bound_noted) {
    d.session_bound_noted = true;
    log::Warn(bound_record("all", kMaxSessions, Session{}));
  }
  while (d.sessions.size() >= kMaxSessions) {
    // Linear scan for the smallest `accessed`; on a tie the first in map order is ended.
    auto idlest = std::min_element(d.sessions.begin(), d.sessions.end(),
                                   [](const auto& a, const auto& b) { return a.second.accessed < b.second.accessed; });
    erase_session(d, idlest->first);
  }
}

}  // namespace

void put_session(Tx& tx, const Session& s) {
  // The session is captured by value and the DB by reference because the lambda runs after commit.
  // Room is made before the insert, so the new session can never be chosen for eviction.
  tx.AfterCommit([&d = tx.db(), s] {
    admit_session(d, s);
    d.sessions[s.id] = s;
    if (!s.api_key.empty()) d.sessions_of_key[s.api_key].insert({s.created, s.id});
    // The bound only moves down here, so it stays at or below every `accessed` in the map.
    d.sessions_accessed_bound = std::min(d.sessions_accessed_bound, s.accessed);
  });
}

std::optional<Session> session(Tx& tx, const std::string& id) {
  const auto& sessions = tx.db().sessions;
  auto it = sessions.find(id);
  // Reads only: no pruning and no renewal, so a console action does not keep a session alive.
  if (it == sessions.end() || session_expired(it->second, session_now())) return std::nullopt;
  return it->second;
}

std::optional<Session> login_session(Tx& tx, const std::string& id) {
  // One `now` serves both the pruning and the expiry test, so they cannot disagree about this
  // session.
  SessionTime now = session_now();
  prune_sessions(tx, now);
  const auto& sessions = tx.db().sessions;
  auto it = sessions.find(id);
  if (it == sessions.end() || session_expired(it->second, now)) return std::nullopt;
  // The caller gets the renewed time at once, while the map's entry changes only after commit.
  Session renewed = it->second;
  renewed.accessed = now;
  tx.AfterCommit([&d = tx.db(), id, now] {
    // Looked up again because the session may have been removed before the queued renewal runs.
    if (auto entry = d.sessions.find(id); entry != d.sessions.end()) entry->second.accessed = now;
    // Raising one entry's access time leaves the old bound below every entry, which is all pruning
    // needs; taking the minimum with now keeps that rule.
    d.sessions_accessed_bound = std::min(d.sessions_accessed_bound, now);
  });
  return renewed;
}

void prune_sessions(Tx& tx, SessionTime now) {
  const auto& sessions = tx.db().sessions;
  if (sessions.size() <= kPruneAbove) return;
  // No session is older than the bound: when even the bound is not expired,
  // there is nothing to remove and the walk is left out.
  SessionTime bound = tx.db().sessions_accessed_bound;
  // A bound of max means no lower bound is known; it is tested first because adding the timeout to
  // max would overflow.
  if (bound == SessionTime::max() || !(bound + session_idle_timeout < now)) return;
  std::vector<std::string> expired;
  // The ids are only collected here, since the map may change only after commit.
  for (const auto& [id, s] : sessions) {
    if (s.accessed + session_idle_timeout < now) expired.push_back(id);
  }
  tx.AfterCommit([&d = tx.db(), expired = std::move(expired)] {
    for (const auto& id : expired) erase_session(d, id);
    d.sessions_accessed_bound = SessionTime::max();
    // After removal the bound is recomputed exactly from what remains; with no sessions left it
    // stays max.
    for (const auto& [id, s] : d.sessions) d.sessions_accessed_bound = std::min(d.sessions_accessed_bound, s.accessed);
  });
}

std::optional<Session> GetSession(const std::string& id) {
  std::optional<Session> s;
  db->begin([&](Tx& tx) { s = session(tx, id); });
  return s;
}

std::optional<Session> LoginSession(const std::string& id) {
  std::optional<Session> s;
  db->begin([&](Tx& tx) { s = login_session(tx, id); });
  return s;
}

void Logout(const std::string& id, const std::string& remote_address) {
  db->begin([&](Tx& tx) {
    const DB& d = tx.db();
    auto it = d.sessions.find(id);
    if (it == d.sessions.end()) return;
    std::string username = it->second.username;
    // An empty user_id marks a session without a stored user; only then, or when the stored user
    // is gone, does the session's own name stand.
    if (auto user = d.users_by_id.find(it->second.user_id); !it->second.user_id.empty() && user != d.users_by_id.end())
      username = user->second->username;
    // If storing the event raises, the operation fails and the queued removal below never runs, so
    // the session stays.
    create_event(tx, "client-logged-out", username, remote_address);
    tx.AfterCommit([&d = tx.db(), id, username, remote_address] {
      log::Info(
          ordered_json{{"category", "SECURITY"}, {"event", "logout"}, {"user", username}, {"host", remote_address}});
      erase_session(d, id);
    });
  });
}

User TransientUser(const Session& s) {
  User transient;
  transient.role = s.role;
  transient.username = s.username;
  transient.displayname = s.displayname;
  // No id is set, so the transient user cannot match a stored one.
  transient.is_auto_created = true;
  transient.tenant_id = s.tenant_id;
  return transient;
}

User session_user(Tx& tx, const std::string& id) {
  std::optional<Session> s = session(tx, id);
  if (!s) return User{};
  if (s->user_id.empty()) return TransientUser(*s);
  const auto& users = tx.db().users_by_id;
  auto stored = users.find(s->user_id);
  // A session whose stored user was deleted yields an empty User (role 0), not the transient user.
  return stored != users.end() ? *stored->second : User{};
}

User ConnectionUser(const Client& client) {
  // The connection's lock is taken before the store's lock inside db->begin, the order every
  // connection-side function keeps.
  std::shared_lock lock(client.mutex);
  User user;
  db->begin([&](Tx& tx) { user = session_user(tx, client.session_id); });
  return user;
}

bool ConnectionAuthenticated(const Client& client) {
  std::shared_lock lock(client.mutex);
  return GetSession(client.session_id).has_value();
}

void ConnectionLogout(Client& client) {
  // Exclusive because session_id is cleared; if the store Logout raises, the clear is not reached
  // and the binding stays.
  std::unique_lock lock(client.mutex);
  Logout(client.session_id, client.remote_address());
  client.session_id.clear();
}

void InstallSessions() {
  // A static object, so the pointer in client_sessions stays valid for the rest of the program.
  static StoreSessions store_sessions;
  client_sessions = &store_sessions;
}

}  // namespace vo
