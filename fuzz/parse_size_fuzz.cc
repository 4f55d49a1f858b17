// Util::ParseSize over any text: whole gibibytes, never negative; the only
// failure is the documented conversion error for a number past 64 bits.
#include <cmath>
#include <cstdlib>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  double gib = 0;
  if (vo::AsError([&] { gib = vo::Util::ParseSize(vo::fuzz::text_of(data, size)); })) return 0;
  if (!(gib >= 0) || std::floor(gib) != gib) std::abort();
  return 0;
}
