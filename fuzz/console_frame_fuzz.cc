// Console frames through the hub's decoder and the console actions, without
// the debug option (see console_frame.h).
#include "console_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vo::fuzz::ConsoleFrames frames(false);
  frames.Run(data, size);
  return 0;
}
