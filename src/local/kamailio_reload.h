// The reloads that make the running Kamailio reread the tables the SIP proxy
// adapter writes: "kamcmd dispatcher.reload" (table dispatcher),
// "kamcmd domain.reload" (domain and domain_attrs) and "kamcmd dialplan.reload"
// (dialplan), run through `vo::shell`.
//
// Kamailio's dispatcher and dialplan modules refuse a reload that comes within
// their `reload_delta` (5 seconds unless configured otherwise) of their
// previous one, comparing whole seconds of the clock, and kamcmd then prints
// "error: 500 - Ongoing reload" (dialplan: "ongoing reload") and exits 0. So
// each module's reload here:
//   - first waits out the rest of the 5 seconds since this process's last
//     reload of that module;
//   - when Kamailio still refuses for the limit (another client reloaded),
//     tries again at each next second, until 10 seconds after it began;
//   - is the failure "COMMAND: error: NNN - TEXT" for any other refusal, for
//     a refusal for the limit that outlasts those 10 seconds, and the run's
//     own error when kamcmd cannot run.
// The first failure is returned, the shape the SIP proxy's contract fixes for
// reloading; the adapter's operations return or raise it as their own.
// A module whose reload failed or was not reached stays due: the next reload
// of any module runs it again first, so the rows committed before a failed
// reload reach the proxy with the next one. Every module is due when the
// process starts (an earlier process may have left rows unread).
//
// Thread-safe: one lock serialises the reloads of the whole process, waits
// included (two reloads at once would refuse each other anyway). Never call it
// while holding the store lock.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>

#include "core/error.h"

namespace vo {

// The module reloads, as bits: the tables an operation changed name the
// reloads it needs.
enum KamailioReload : unsigned {
  kReloadDispatcher = 1,
  kReloadDomain = 2,
  kReloadDialplan = 4,
  kReloadAll = 7,
};

class KamailioReloads {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Sleep = std::function<void(std::chrono::system_clock::duration)>;

  // Kamailio's default `reload_delta`; a reload refused for it is tried again
  // for up to twice as long.
  static constexpr std::chrono::seconds kLimit{5};

  KamailioReloads(Clock clock, Sleep sleep);

  // Runs the reloads named in `reloads` together with every reload still due,
  // in the order dispatcher, domain, dialplan; the first failure is returned
  // and the later reloads are not run (they stay due).
  Error Reload(unsigned reloads);
  // Marks the reloads in `reloads` due without running them: rows committed
  // before this call reach the proxy with the next reload of any module.
  // Never waits (another reload may hold the lock meanwhile).
  void Due(unsigned reloads) { pending_ |= reloads; }

 private:
  struct Module {
    KamailioReload bit;
    const char* command;
    bool limited;  // refuses a reload within kLimit of the previous one
    // The whole second at which this process's last reload that Kamailio
    // accepted to run (whatever it then read) had ended.
    std::optional<std::time_t> last;
  };

  Error reload(Module& module);
  // Sleeps until the clock reaches the start of whole second `second`.
  void sleep_until_second(std::time_t second);

  Clock clock_;
  Sleep sleep_;
  std::mutex lock_;
  unsigned due_ = kReloadAll;
  // Marked by Due(), outside the lock; each Reload takes them into its own.
  std::atomic<unsigned> pending_{0};
  Module modules_[3] = {{kReloadDispatcher, "dispatcher.reload", true, std::nullopt},
                        {kReloadDomain, "domain.reload", false, std::nullopt},
                        {kReloadDialplan, "dialplan.reload", true, std::nullopt}};
};

// The process's reloads, on the system clock.
KamailioReloads& kamailio_reloads();

}  // namespace vo
