// Sessions, the system's logins, and the connection's user.
//
// Sessions live in memory only, in `DB::sessions` (store/db.h), and are read
// and changed only inside store operations; what leaves an operation is a
// copy. Changes to the map (a new session, a renewal, a pruning, a removal)
// are queued with `Tx::AfterCommit`, so a failed operation changes no session.
//
// A session is expired when its `accessed` time plus the idle timeout
// (`session_idle_timeout`: 30 minutes unless start-up set it
// from the setting "session_timeout") is not later than now. Only
// `login_session` renews (the console's resume and every integration API
// request); console actions, pushes, `Authenticated` and `User` do not.
//
// The connection side (`ConnectionUser`, and the `ClientSessions` binding
// that `InstallSessions` puts behind Client::User, Authenticated and Logout)
// takes the connection's `mutex` before the store's lock: shared to resolve the
// user, exclusive to log out.
//
// Thread-safe: yes (the store lock and the connections' locks). The clock is
// replaced only by tests, before any thread uses it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "server/client.h"
#include "store/db.h"
#include "store/records.h"

namespace vo {

using SessionTime = std::chrono::system_clock::time_point;

// The present moment as the sessions see it: the system clock unless a test
// installed its own (a null function restores the system clock).
SessionTime session_now();
void SetSessionClock(std::function<SessionTime()> clock);

// The session idle timeout: 30 minutes until start-up replaces it from the
// setting "session_timeout" (zero or less: every session is already expired).
// Fixed by start-up before any other thread starts, only read afterwards.
extern Duration session_idle_timeout;

// The session idle timeout for the setting "session_timeout": n minutes when
// the text is a decimal integer n (optionally signed; a count past the clock's
// range saturates), otherwise `current`.
Duration SessionTimeoutFromSetting(std::string_view text, Duration current);

// Whether the session is expired at `now` under the idle timeout.
bool session_expired(const Session& s, SessionTime now);

// ---- inside a store operation ----

// A new identifier: 16 bytes from the secure random source as 32 lowercase
// hexadecimal digits, drawn again while it is a key of the map. Raises the
// random source's failure.
std::string make_session_id(Tx& tx);
// The sessions one API key may hold at once, and the sessions in all: the
// sessions of 1,000 tenants' keys (16 each) and of integrators that log in
// once a second without logging out (1,800 a key in the idle timeout) fit.
inline constexpr size_t kMaxKeySessions = 16;
inline constexpr size_t kMaxSessions = 50000;

// Puts a new session into the map after commit. A key's login that finds
// kMaxKeySessions sessions of that key ends its oldest ones; a login that
// finds kMaxSessions in all ends the least recently used. One WARN record
// ("session-bound") when a bound is hit, again after a login found it unmet.
void put_session(Tx& tx, const Session& s);
// The session when it is in the map and not expired; no renewal.
std::optional<Session> session(Tx& tx, const std::string& id);
// Prunes, then the session when it is in the map and not expired, with
// `accessed` set to now (the map's entry is renewed after commit).
std::optional<Session> login_session(Tx& tx, const std::string& id);
// With more than 100 sessions in the map, removes (after commit) every one
// whose `accessed` plus the idle timeout is earlier than `now`; with 100 or
// fewer, nothing.
void prune_sessions(Tx& tx, SessionTime now);

// ---- store operations ----

// One operation around `session` (the type's name cannot also name this
// function, hence "Get").
std::optional<Session> GetSession(const std::string& id);
// One operation around `login_session`.
std::optional<Session> LoginSession(const std::string& id);
// Ends a session, expired or not: appends the event "client-logged-out" with
// the user name (the cached user's, else the session's own) and the client
// address, and after commit writes the INFO record {"category": "SECURITY",
// "event": "logout", "user", "host"} and removes the session. An unknown
// identifier does nothing. Raises when the event cannot be stored (the
// session then stays).
void Logout(const std::string& id, const std::string& remote_address);

// ---- the connection's user ----

// The user a session without a stored user acts as: no identifier, the
// session's role, names and bound tenant, auto-created.
User TransientUser(const Session& s);

// The user a session acts as: a new empty User (role 0) without a valid
// session or when the session's user is gone; a transient user for a session
// without a stored user; otherwise a copy of the stored user.
User session_user(Tx& tx, const std::string& id);

// The user a console connection acts as, resolved under its shared lock: a new
// empty User (role 0) without a valid session or when the session's user is
// gone; a transient user (empty identifier, the session's role and names,
// auto-created) for a session without a stored user; otherwise a copy of the
// stored user. Raises the store's failures.
User ConnectionUser(const Client& client);
// Whether the connection is bound to a known, unexpired session (shared lock).
bool ConnectionAuthenticated(const Client& client);
// Exclusive lock, store operation `Logout`, then the binding cleared (also when
// there was no session). A failure of the store operation is raised and
// leaves the binding.
void ConnectionLogout(Client& client);

// Puts the three above behind Client::User, Authenticated and Logout
// (`client_sessions`). Call once at start-up, before the listeners start.
void InstallSessions();

}  // namespace vo
