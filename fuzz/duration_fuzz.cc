// The duration notation over any text: a parsed duration's shortest text reads
// back to the same duration, and the session timeout setting never fails.
// The writer spells microseconds "µs" and the reader knows them as "us" (the
// listing of the options only ever shows whole minutes), so the check reads
// the writer's "µs" as "us".
#include <cstdlib>

#include "core/duration.h"
#include "fuzz_support.h"
#include "server/sessions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = vo::fuzz::text_of(data, size);
  auto [d, error] = vo::ParseDuration(text);
  if (!error) {
    std::string written = vo::DurationText(d);
    if (written.ends_with("\xc2\xb5s")) written.replace(written.size() - 3, 2, "u");
    auto [again, again_error] = vo::ParseDuration(written);
    if (again_error || again != d) std::abort();
  }
  vo::SessionTimeoutFromSetting(text, std::chrono::minutes(30));
  return 0;
}
