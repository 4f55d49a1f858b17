// HelperGroup: the process group of the server's helper processes, so that a
// later start of the server ends what a killed one left running.
//
// A helper (qorn-lxc, lxc, iptables-restore, apachectl, ...) goes on after its
// server is killed: a creation's `init` still running after the next start has
// undone the creation makes its container anyway, an update's `stop` stops a
// tenant that the settlement has just left running. So the server starts one
// holder process (`cat` on a pipe that only the server holds, shown as
// "vo-didize-helpers") as the leader of a new process group, and every helper
// starts in that group (StartProcess). The holder keeps the group in being
// while no helper runs and ends with the server, however the server ends.
// The group is recorded in a file of the state folder: the host's boot, the
// holder's and the server's process ids and start times and the server's
// session; a server that ends cleanly removes it. The next start reads the
// record and, once the recorded server has ended, kills the processes of the
// group that the server can have started (MayBeHelperOf) and waits (bounded)
// until none of them runs, before any tenant task is settled.
//
// A group's number is not given to another process while one member lives,
// and the holder's start time (while it runs) and the host's boot tell a
// process that took the number after our group had ended, so the kill reaches
// the previous server's helpers only. A helper
// that leaves the group itself (setsid) escapes it; the service manager's
// control group (packaging/vo-didize.service) ends those.
//
// Thread-safe: HelperGroupID may be read from any thread; TakeOverHelperGroup
// and EndHelperGroup are called by one thread at a time: start-up, a scan
// that tries again while the previous server's helpers still ran, the
// server's clean end (and tests).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "core/error.h"

namespace vo {

// What the start found of the previous server's helpers. The start records
// its failure and goes on (a group it could not start leaves the helpers in
// the server's own), so the failure is returned in the result.
struct HelperSweep {
  int found = 0;         // processes of its group that still ran (the holder included)
  bool ended = true;     // every one of them ended within the bound
  bool running = false;  // the recorded server still runs: its helpers were left alone
  // Why the record could not be read, the group not ended or not started
  // (two such texts joined by "; "), a failed system call's with its errno;
  // empty: none.
  Error error;
};

// Ends the helpers of the previous server recorded in `record_path` (waiting
// at most `bound` for them to end), then starts this server's group and
// records it there.
HelperSweep TakeOverHelperGroup(const std::string& record_path, std::chrono::milliseconds bound);

// The process group every helper starts in; 0 when there is none (the client
// modes, a holder that could not start): helpers then stay in the server's own.
pid_t HelperGroupID();

// Kills this server's group (the holder and every helper of it), removes its
// record (the server ends cleanly) and forgets it.
void EndHelperGroup();

// Whether a process of the recorded group can be a helper of the recorded
// server: it started no earlier than the server (start times in clock ticks
// after boot) and, when the record names the server's session (0: it does
// not), in that session, since a process group never spans two sessions. A
// group that took the holder's number after the recorded group had ended is
// left alone when it fails either.
bool MayBeHelperOf(unsigned long long process_start, pid_t process_session, unsigned long long server_start,
                   pid_t server_session);

}  // namespace vo
