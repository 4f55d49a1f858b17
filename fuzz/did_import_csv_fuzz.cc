// The CSV DID route import over any text, against a store with two tenants
// ("alpha", "beta"): a log line per row or one refusal, the error count equal
// to the "E: " lines. Also the CSV reader itself: what it reads, written back
// by the writer, reads again as the same records (but for a record of one
// empty field, which both write as the blank line the reader skips, and a
// field holding "\r\n"; the export always writes two fields).
#include <cstdlib>

#include "core/csv.h"
#include "fuzz_support.h"
#include "tenants/did_import.h"

namespace {

int errors_in(const vo::DIDImportResult& r) {
  int n = 0;
  for (const auto& line : r.log) n += line.starts_with("E: ");
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vo::fuzz::fuzz_store();
  std::string_view text = vo::fuzz::text_of(data, size);

  vo::CsvReadResult read = vo::ReadCsv(text);
  bool lone_empty_field = false;
  // A quoted field may hold "\r\n" (read from "\r\r\n"); the writer writes it as
  // it is and the reader reads that as a line end, "\n", as it reads every
  // "\r\n" inside quotes.
  bool crlf_inside = false;
  for (const auto& record : read.records) {
    lone_empty_field |= record.size() == 1 && record[0].empty();
    for (const auto& field : record) crlf_inside |= field.find("\r\n") != std::string::npos;
  }
  if (!read.error && !lone_empty_field && !crlf_inside) {
    std::string written;
    for (const auto& record : read.records) written += vo::WriteCsvRecord(record);
    vo::CsvReadResult again = vo::ReadCsv(written);
    if (again.error || again.records != read.records) std::abort();
  }

  vo::DIDImportResult r = vo::parse_csv_did_routes(text);
  if (r.errors != errors_in(r)) std::abort();
  return 0;
}
