// Console frames through the hub's decoder and the console actions with the
// debug option: every debug line written, secrets masked (see console_frame.h).
#include "console_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vo::fuzz::ConsoleFrames frames(true);
  frames.Run(data, size);
  return 0;
}
