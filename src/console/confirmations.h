// The settings change with confirm-or-revert: "update-settings" and
// "confirm-changes".
//
// "update-settings" checks the new host whitelist (a refused entry refuses the
// whole request, before anything is written), writes the four settings
// (cpu_overprovision, memory_overprovision, interface, pbx_image), rebuilds the firewall when the
// interface changed (or when the last rebuild failed), replaces the host
// whitelist and regenerates the Apache files made from it, then pushes
// {"event": "confirm-changes", "token"} to the requesting connection alone;
// the request itself gets no reply. Unless a "confirm-changes" with that token
// arrives within the revert delay (15 seconds), the host whitelist and its
// Apache files are reverted, so a console that the new list cut off undoes its
// own change. Only the host whitelist is reverted: the settings and firewall
// rules stay.
//
// A revert restores the last confirmed host whitelist: the list found by the
// first change counts as confirmed. Changes are numbered in the order their
// lists were written; a confirmation makes its change's list the confirmed one
// only when no newer change was confirmed already, and writes it again only
// when a revert replaced it in the meantime (a newer change's list stays, and
// its revert restores this one). So whatever order confirmations run in, a
// revert never undoes a later confirmed change, an older confirmation never
// brings its list back over a newer one, and two unconfirmed changes both end
// reverted.
//
// When an Apache step of "update-settings" fails, the host whitelist (and its
// files, as far as they can be written) is put back as it was before the
// change and the error is answered; nothing is pending then. A revert and this
// put-back write a list that was stored before: it is not checked again (a
// check made stricter since must not keep the old list out).
//
// "confirm-changes" needs no session: the token is the proof. It is answered
// by the confirmation, on a thread of its own: success with one {} per stored
// resource plan (null when there is none), or "Request timed out, changes have
// been reverted" for a token that is not pending (reverted, confirmed already,
// or never issued). Tokens never reach a log.
//
// Threads and locks: one timer thread per pending change, which also runs its
// revert; one thread per confirmation. Both catch everything they meet and
// write it to the debug log (whatever the debug flag). Every write of the host
// whitelist and its Apache files is serialised by one lock, taken before the
// innermost lock over the pending changes; no store operation, host call or
// push walk is made under the innermost one.
#pragma once

#include <chrono>

#include "core/error.h"
#include "server/request.h"

namespace vo {

inline constexpr std::chrono::seconds kConfirmationDelay{15};

void ActionUpdateSettings(Request& request);
void ActionConfirmChanges(Request& request);

// Registers the two actions in the console action table (start-up).
void RegisterConfirmationActions();

// Tests only: the revert delay (kConfirmationDelay unless set), waiting until
// no timer or confirmation thread runs, and forgetting every pending change
// and the confirmed list.
void SetConfirmationDelay(std::chrono::milliseconds delay);
void WaitForConfirmationThreads();
void ForgetConfirmations();

}  // namespace vo
