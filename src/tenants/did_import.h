// The DID route import: a whole routing table given as (tenant name, pattern)
// rows, in CSV text or in JSON, replaces the stored table and the SIP proxy's
// dial plan, but only when no row is in error.
//
// Rows, the same in both forms: row 0 is the header, whose first two fields,
// trimmed and lowercased, must read "tenant name" and "pattern" (further
// fields are ignored); every later row is one route: field 1 the tenant's name,
// field 2 the pattern (further fields ignored). CSV is read strictly (see
// core/csv.h). JSON is an array of rows, each an array of texts; the decoding
// is lenient: bytes that are not JSON (or nest deeper than
// core/json_depth.h allows) give no rows, a row that is not an array
// is an empty row and a field that is not a text is the empty text.
//
// The log has one line per route row, in row order, or a single line when the
// whole input is refused: "E: " lines are errors, "I: " lines information. A
// row's line number counts the header as 0 (blank CSV lines are not counted).
// Per row, in this order:
//   "E: line N: missing columns"                      fewer than two fields
//   "I: line N: no container name. Skipping"           empty tenant name
//   "I: line N: no container NAME found. Skipping"     no tenant of that exact name
//   "E: line N: DID Route pattern P is invalid"        the pattern fails the rule
//                                                      (store/did_routes.h)
//   "E: line N: Duplicate DID Route pattern P - NAME"  accepted earlier in this import
//   "I: line N: added pattern P for NAME"
// Names and patterns are trimmed before use and shown trimmed; rows after an
// error are still checked and logged. Whole-input refusals: "E: " followed by
// the CSV reader's description, or "E: line 0: missing headers".
//
// With no error, one store operation replaces the whole table with the
// accepted routes in row order (an import without accepted routes empties it),
// then `RebuildDialPlan()` (tenants/dial_plan.h) rebuilds the dial plan (or clears it while DID
// routing is off; the import never changes that setting). With an error,
// nothing is stored and the dial plan is not touched.
//
// Cost: one store operation reading every tenant's name (after the headers are
// found), one for the replacement (multi-row inserts), one dial plan rebuild.
//
// Input faults never raise. What the store or the dial plan rebuild raises
// passes on: a failed replacement leaves the old table, a failed rebuild comes
// after the new table was stored. No caller may hold the store lock.
//
// Thread-safe: yes; runs on the calling thread. Another request may change
// tenants or routes between the read of the names and the replacement; the
// replacement itself is atomic.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vo {

struct DIDImportResult {
  std::vector<std::string> log;
  int errors = 0;  // the number of "E: " lines
};

// `text` is the request's content without leading and trailing blanks.
DIDImportResult parse_csv_did_routes(std::string_view text);
// `bytes` is the request's content without leading and trailing blanks.
DIDImportResult parse_json_did_routes(std::string_view bytes);

}  // namespace vo
