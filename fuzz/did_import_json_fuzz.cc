// The JSON DID route import over any bytes, against a store with two tenants
// ("alpha", "beta"): lenient decoding, a log line per row or one refusal, the
// error count equal to the "E: " lines.
#include <cstdlib>

#include "fuzz_support.h"
#include "tenants/did_import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vo::fuzz::fuzz_store();
  vo::DIDImportResult r = vo::parse_json_did_routes(vo::fuzz::text_of(data, size));
  int errors = 0;
  for (const auto& line : r.log) errors += line.starts_with("E: ");
  if (r.errors != errors) std::abort();
  return 0;
}
