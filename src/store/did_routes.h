// DID routes: dialled number patterns sent to tenants. The SIP proxy's dial
// plan is built from them. A pattern belongs to at most one route in the whole
// table; the checks below keep it so (the table has no key).
//
// Public operations are one transaction each under the store lock; internal
// ones take the caller's transaction. Errors raise (db.h).
//
// Thread-safe: yes (through the store lock).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"

namespace vo {

// One row of `did_routing`.
struct DIDRoute {
  std::string container_id;  // the tenant's identifier (column `uuid`)
  std::string pattern;

  bool operator==(const DIDRoute&) const = default;
};

// The longest pattern accepted: the SIP proxy's dial plan column holds 64
// characters, and one longer route would make every dial plan rebuild fail.
inline constexpr size_t kMaxDIDPatternLength = 64;

// 1 to 64 characters, each a lowercase letter a-z or one of the characters
// from '*' (0x2A) to '_' (0x5F): digits, uppercase letters and
// * + , - . / : ; < = > ? @ [ \ ] ^ _
bool validate_did_pattern(std::string_view pattern);

// The rows where the condition (the calling code's own SQL, never outside
// input; empty: every row) holds, in stored order.
std::vector<DIDRoute> select_did_routes(Tx& tx, const std::string& condition = "", const SqlArgs& args = {});
std::vector<DIDRoute> ListDIDRoutes();
// The patterns of one tenant, in stored order.
std::vector<std::string> ListTenantDIDRoutes(const std::string& tenant);
// The patterns of each tenant of `tenants`, in that order, as
// ListTenantDIDRoutes gives them, from one query.
std::vector<std::vector<std::string>> tenant_did_patterns(Tx& tx, const std::vector<std::string>& tenants);

// Checks a full route list; overlapping patterns are allowed here (the dial
// plan's priorities decide between them). The first failing route raises
// "DID Route pattern %s is associated with not existing tenant (UUID=%s)",
// "DID Route pattern is invalid %s" or "Duplicate DID Route pattern %s".
// Patterns compare exactly; callers trim.
void ValidateDIDRoutes(const std::vector<DIDRoute>& routes);
// Replaces the whole table with the routes, in order; checks nothing.
void SetDIDRoutes(const std::vector<DIDRoute>& routes);

// Whether a tenant's new pattern may overlap another tenant's patterns.
// Refused for a caller who may not write the whole table: no tenant update
// can then make another tenant's numbers reach this one. Allowed for one who
// may, as the whole-table writes allow it: the dial plan's priorities decide
// which tenant a number both patterns match goes to.
enum class DIDOverlap { Refused, Allowed };

// Checks one tenant's new patterns against each other and against every other
// tenant's: "DID Route pattern is invalid %s", "Duplicate DID Route pattern %s",
// and, with `overlap` Refused, for a pattern the tenant does not hold yet, "DID
// Route pattern %s overlaps a pattern of another tenant" when some number
// matches both it and another tenant's pattern (did_match.h). Patterns the
// tenant holds already stay allowed, whatever a whole-table replacement put
// beside them since.
void ValidateTenantDIDRoutes(const std::string& tenant, const std::vector<std::string>& patterns, DIDOverlap overlap);
// Replaces one tenant's patterns, in order.
void SetTenantDIDRoutes(const std::string& tenant, const std::vector<std::string>& patterns);
// ValidateTenantDIDRoutes then SetTenantDIDRoutes in one transaction, so
// that no other change can store one of the patterns in between; a refused
// list stores nothing.
void ReplaceTenantDIDRoutes(const std::string& tenant, const std::vector<std::string>& patterns, DIDOverlap overlap);

// The same, inside the caller's transaction.
void validate_tenant_did_routes(Tx& tx, const std::string& tenant, const std::vector<std::string>& patterns,
                                DIDOverlap overlap);
void set_tenant_did_routes(Tx& tx, const std::string& tenant, const std::vector<std::string>& patterns);

}  // namespace vo
