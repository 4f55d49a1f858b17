// A spin-wait's pause between two looks at a flag another thread sets: lets
// the core's sibling thread run and keeps the loop from flooding the memory
// bus.
#pragma once

namespace vo {

inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace vo
