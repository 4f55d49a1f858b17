/*
 * Turns CSV text or JSON bytes into rows and sends both through one shared check. That check logs
 * each route row and counts its errors. Only when the count is zero does it store the routes and
 * rebuild the dial plan. Lines that only inform, such as skipped rows and added patterns, never
 * raise the count, so they never block the store.
 */
#include "tenants/did_import.h"

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "core/csv.h"
#include "core/json_depth.h"
#include "core/text.h"
#include "server/request_members.h"
#include "store/did_routes.h"
#include "store/tenants.h"
#include "tenants/dial_plan.h"

namespace vo {
namespace {

using Rows = std::vector<CsvRecord>;

// A first row with fewer than two fields counts as having no headers, so the whole input is
// refused.
bool has_headers(const Rows& rows) {
  if (rows.empty() || rows[0].size() < 2) return false;
  return LowerAscii(TrimSpace(rows[0][0])) == "tenant name" && LowerAscii(TrimSpace(rows[0][1])) == "pattern";
}

// One log line with an error count of 1, so callers treat the refusal like any failed row.
DIDImportResult refused(std::string line) { return DIDImportResult{{std::move(line)}, 1}; }

// Checks every route row, logs it, and stores the accepted routes when no row
// is in error.
DIDImportResult import_rows(const Rows& rows) {
  if (!has_headers(rows)) return refused("E: line 0: missing headers");
  DIDImportResult result;
  // One read of every tenant's name for the whole import.
  const std::map<std::string, std::string> tenants = TenantIDsByName();
  std::vector<DIDRoute> accepted;
  std::set<std::string> patterns;
  auto error = [&](std::string line) {
    result.log.push_back(std::move(line));
    ++result.errors;
  };
  // Starting at 1 makes each row's index its logged line number, since the header is row 0.
  for (size_t n = 1; n < rows.size(); ++n) {
    const CsvRecord& row = rows[n];
    if (row.size() < 2) {
      error(Format("E: line %d: missing columns", n));
      continue;
    }
    std::string name = TrimSpace(row[0]);
    if (name.empty()) {
      result.log.push_back(Format("I: line %d: no container name. Skipping", n));
      continue;
    }
    auto tenant = tenants.find(name);
    if (tenant == tenants.end()) {
      result.log.push_back(Format("I: line %d: no container %s found. Skipping", n, name));
      continue;
    }
    std::string pattern = TrimSpace(row[1]);
    if (!validate_did_pattern(pattern)) {
      error(Format("E: line %d: DID Route pattern %s is invalid", n, pattern));
      continue;
    }
    // The set holds only accepted patterns, so a repeat is an error even under another tenant; an
    // invalid pattern never enters it.
    if (!patterns.insert(pattern).second) {
      error(Format("E: line %d: Duplicate DID Route pattern %s - %s", n, pattern, name));
      continue;
    }
    accepted.push_back(DIDRoute{tenant->second, pattern});
    result.log.push_back(Format("I: line %d: added pattern %s for %s", n, pattern, name));
  }
  // The routes are stored before the rebuild because the rebuild reads them back from the store.
  if (result.errors == 0) {
    SetDIDRoutes(accepted);
    RebuildDialPlan();
  }
  return result;
}

// An array of arrays of texts; anything else in their place reads as empty.
Rows json_rows(std::string_view bytes) {
  Rows rows;
  if (JsonTooDeepAt(bytes)) return rows;  // not JSON to the decoder
  nlohmann::json value = nlohmann::json::parse(bytes, nullptr, false);
  if (!value.is_array()) return rows;
  rows.reserve(value.size());
  for (const nlohmann::json& row : value) {
    // The row is added before the type check, so a non-array entry still takes a line number, as
    // an empty row that logs "missing columns".
    CsvRecord& fields = rows.emplace_back();
    if (!row.is_array()) continue;
    fields.reserve(row.size());
    for (const nlohmann::json& field : row) fields.push_back(field.is_string() ? field.get<std::string>() : "");
  }
  return rows;
}

}  // namespace

DIDImportResult parse_csv_did_routes(std::string_view text) {
  CsvReadResult read = ReadCsv(text);
  if (read.error) return refused("E: " + read.error->message());
  return import_rows(read.records);
}

DIDImportResult parse_json_did_routes(std::string_view bytes) { return import_rows(json_rows(bytes)); }

}  // namespace vo
