// A spin-wait's pause between two looks at a flag another thread sets: lets
// the core's sibling thread run and keeps the loop from flooding the memory
// bus.
#pragma once

#include <algorithm>
#include <thread>

namespace vo {

// How many threads may spin at once when `per_core_share` of the cores may
// spin, at most `most`: on a machine of few cores a spinner would take the
// core the thread it waits for needs, so there none spins.
inline int SpinnersFor(unsigned per_core_share, int most) {
  static const unsigned cores = std::thread::hardware_concurrency();
  return std::min(most, static_cast<int>(cores / per_core_share));
}

inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace vo
