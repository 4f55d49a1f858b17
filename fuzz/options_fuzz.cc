// The command line over any arguments (the input split at NUL bytes): the
// parser gives its options or its message and never raises; the usage text
// and a list option's CSV record reader likewise.
#include <string>
#include <vector>

#include "core/options.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = vo::fuzz::text_of(data, size);
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\0') {
      args.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  auto [options, error] = vo::ParseCommandLine(args);
  (void)options;
  (void)error;
  vo::ReadCSVRecord(text);
  return 0;
}
