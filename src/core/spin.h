// Spin-waits: a thread that expects what it waits for within microseconds
// looks for it for a moment before it sleeps, since a kernel wake-up costs
// more than that.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/util.h"

namespace vo {

// How many threads may spin at once when `per_core_share` of the cores may
// spin, at most `most`: on a machine of few cores a spinner would take the
// core the thread it waits for needs, so there none spins. The cores are
// those this process may run on, not the machine's: under a narrowed
// affinity the others belong to other work.
inline int SpinnersFor(unsigned per_core_share, int most) {
  return std::min(most, static_cast<int>(AllowedProcessors() / per_core_share));
}

// The pause between two looks at a flag another thread sets: lets the core's
// sibling thread run and keeps the loop from flooding the memory bus.
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Looks at `done()` between pauses for at most `spin`, when fewer than
// `max_spinners` threads counted in `spinners` spin already; whether `done()`
// became true (false also when the thread did not spin: it should sleep).
template <class Done>
bool SpinUntil(std::atomic<int>& spinners, int max_spinners, std::chrono::microseconds spin, Done done) {
  bool met = false;
  if (spinners.fetch_add(1, std::memory_order_relaxed) < max_spinners) {
    auto until = std::chrono::steady_clock::now() + spin;
    do {
      for (int i = 0; i < 64 && !(met = done()); ++i) SpinPause();
    } while (!met && std::chrono::steady_clock::now() < until);
  }
  spinners.fetch_sub(1, std::memory_order_relaxed);
  return met;
}

}  // namespace vo
