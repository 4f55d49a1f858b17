#include "local/kamailio_reload.h"

#include <string>
#include <thread>

#include <re2/re2.h>

#include "host/shell.h"

namespace vo {
namespace {

using std::chrono::system_clock;

constexpr const char* kControlProgram = "kamcmd";
// Past the start of a second, so that Kamailio's own clock reading is in it.
constexpr auto kMargin = std::chrono::milliseconds(20);

// The refusal kamcmd printed, if any: a line "error: NNN - TEXT".
std::optional<std::string> kamcmd_refusal(const std::string& output) {
  static const RE2 refusal("(?m)^(error: [0-9]+ - [^\\n]*)");
  std::string line;
  if (!RE2::PartialMatch(output, refusal, &line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// Kamailio's refusal of a reload that came too soon after the previous one.
bool refused_for_the_limit(const std::string& refusal) {
  static const RE2 limit("(?i)^error: 500 - ongoing reload$");
  return RE2::FullMatch(refusal, limit);
}

}  // namespace

KamailioReloads::KamailioReloads(Clock clock, Sleep sleep) : clock_(std::move(clock)), sleep_(std::move(sleep)) {}

void KamailioReloads::sleep_until_second(std::time_t second) {
  const auto at = system_clock::from_time_t(second) + kMargin;
  const auto now = clock_();
  if (now < at) sleep_(at - now);
}

Error KamailioReloads::reload(Module& module) {
  const auto give_up = clock_() + 2 * kLimit;
  if (module.limited && module.last) sleep_until_second(*module.last + kLimit.count());
  for (;;) {
    auto [output, failure] = shell->Output(std::nullopt, kControlProgram, {module.command});
    if (failure) return Error(*failure);
    const std::optional<std::string> refusal = kamcmd_refusal(output);
    const std::time_t now = system_clock::to_time_t(clock_());
    if (!refusal || !refused_for_the_limit(*refusal)) {
      // Kamailio took the time of this reload, whether its rows loaded or not.
      module.last = now;
      if (refusal) return NewError("%s: %s", module.command, *refusal);
      return std::nullopt;
    }
    // Another client reloaded this module: Kamailio takes the next one at
    // the start of a second, 5 seconds after that reload's.
    if (system_clock::from_time_t(now + 1) + kMargin > give_up) {
      return NewError("%s: %s", module.command, *refusal);
    }
    sleep_until_second(now + 1);
  }
}

Error KamailioReloads::Reload(unsigned reloads) {
  std::lock_guard<std::mutex> hold(lock_);
  const unsigned wanted = reloads | due_ | pending_.exchange(0);
  for (Module& module : modules_) {
    if (!(wanted & module.bit)) continue;
    if (Error failed = reload(module)) {
      // This one and the later ones wanted: the next reload runs them.
      for (const Module& later : modules_) {
        if (later.bit >= module.bit && (wanted & later.bit)) due_ |= later.bit;
      }
      return failed;
    }
    due_ &= ~module.bit;
  }
  return std::nullopt;
}

KamailioReloads& kamailio_reloads() {
  static KamailioReloads reloads([] { return system_clock::now(); },
                                 [](system_clock::duration d) { std::this_thread::sleep_for(d); });
  return reloads;
}

}  // namespace vo
