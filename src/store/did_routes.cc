/*
 * Keeps the DID routes, rows of (tenant uuid, pattern) in `did_routing`, and checks lists of them
 * before they are stored. Each public operation runs one `db->begin` transaction around the
 * snake_case internals, which take the open `Tx&`. The whole-table path checks tenant existence,
 * pattern characters and duplicates. The per-tenant path also refuses a pattern that overlaps
 * another tenant's pattern unless overlap is allowed. `ReplaceTenantDIDRoutes` validates and
 * writes in one transaction, so the check sees the same rows the write replaces.
 */
#include "store/did_routes.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "store/did_match.h"

namespace vo {

// Accepts 1 to kMaxDIDPatternLength characters, each 'a'-'z' or in the ASCII run '*' to '_'. That
// run holds digits, upper case, '?', '[', '\\', ']' and '^', but not '!', so only the '^' form of
// a negated set can be written.
bool validate_did_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.size() > kMaxDIDPatternLength) return false;
  for (char c : pattern) {
    bool lower = c >= 'a' && c <= 'z';
    bool star_to_underscore = c >= '*' && c <= '_';
    if (!lower && !star_to_underscore) return false;
  }
  return true;
}

// `condition` is SQL text placed after "where" as is; its "?" placeholders take `args` in order.
// Without an "order by", rows come in the order SQLite returns them.
std::vector<DIDRoute> select_did_routes(Tx& tx, const std::string& condition, const SqlArgs& args) {
  std::string sql = "select uuid, pattern from did_routing";
  if (!condition.empty()) sql += " where " + condition;
  std::vector<DIDRoute> routes;
  query(tx, sql, args, [&](std::string tenant, std::string pattern) { routes.push_back(DIDRoute{tenant, pattern}); });
  return routes;
}

std::vector<DIDRoute> ListDIDRoutes() {
  std::vector<DIDRoute> routes;
  db->begin([&](Tx& tx) { routes = select_did_routes(tx); });
  return routes;
}

std::vector<std::string> ListTenantDIDRoutes(const std::string& tenant) {
  std::vector<std::string> patterns;
  db->begin([&](Tx& tx) {
    for (const DIDRoute& r : select_did_routes(tx, "uuid = ?", {tenant})) patterns.push_back(r.pattern);
  });
  return patterns;
}

// The result lines up with `tenants`: a tenant with no stored route gets an empty list. A tenant
// named twice keeps only its first position (emplace ignores the repeat), so the later slot stays
// empty.
std::vector<std::vector<std::string>> tenant_did_patterns(Tx& tx, const std::vector<std::string>& tenants) {
  std::map<std::string, size_t> at;  // tenant -> position in `tenants`
  for (size_t k = 0; k < tenants.size(); ++k) at.emplace(tenants[k], k);
  std::vector<std::vector<std::string>> patterns(tenants.size());
  for (DIDRoute& r : select_did_routes(tx)) {
    if (auto it = at.find(r.container_id); it != at.end()) patterns[it->second].push_back(std::move(r.pattern));
  }
  return patterns;
}

// Only checks and writes nothing; it raises at the first bad route in list order.
void ValidateDIDRoutes(const std::vector<DIDRoute>& routes) {
  db->begin([&](Tx& tx) {
    std::set<std::string> tenants;
    query(tx, "select uuid from containers", {}, [&](std::string uuid) { tenants.insert(uuid); });
    std::set<std::string> seen;
    for (const DIDRoute& r : routes) {
      if (!tenants.contains(r.container_id))
        throw NewError("DID Route pattern %s is associated with not existing tenant (UUID=%s)", r.pattern,
                       r.container_id);
      if (!validate_did_pattern(r.pattern)) throw NewError("DID Route pattern is invalid %s", r.pattern);
      if (!seen.insert(r.pattern).second) throw NewError("Duplicate DID Route pattern %s", r.pattern);
    }
  });
}

namespace {

// Routes stored per insert statement: a whole table of 100,000 routes takes
// 200 statements instead of 100,000 (2 parameters a row, far below SQLite's
// limit on parameters).
constexpr size_t kRouteBatch = 500;

// For example, rows = 3 gives "... values (?,?),(?,?),(?,?)"; rows = 0 still gives one group, so
// callers pass at least 1.
std::string route_insert(size_t rows) {
  std::string sql = "insert into did_routing (uuid, pattern) values (?,?)";
  sql.reserve(sql.size() + 6 * rows);
  for (size_t k = 1; k < rows; ++k) sql += ",(?,?)";
  return sql;
}

}  // namespace

// The 500-row text is built once, outside the lock. For example, 1,234 routes run as two
// statements of 500 and one of 234 built for that size.
void SetDIDRoutes(const std::vector<DIDRoute>& routes) {
  const std::string full = route_insert(kRouteBatch);
  db->begin([&](Tx& tx) {
    exec(tx, "delete from did_routing");
    // In the given order: the rows of one statement are stored in the order
    // they are listed.
    SqlArgs args;
    for (size_t at = 0; at < routes.size(); at += kRouteBatch) {
      const size_t rows = std::min(kRouteBatch, routes.size() - at);
      args.clear();
      args.reserve(2 * rows);
      for (size_t k = at; k < at + rows; ++k) {
        args.emplace_back(routes[k].container_id);
        args.emplace_back(routes[k].pattern);
      }
      exec(tx, rows == kRouteBatch ? full : route_insert(rows), args);
    }
  });
}

void validate_tenant_did_routes(Tx& tx, const std::string& tenant, const std::vector<std::string>& patterns,
                                DIDOverlap overlap) {
  // `taken` starts with every other tenant's patterns, so a pattern they hold, or one repeated in
  // `patterns`, raises as a duplicate.
  const std::vector<DIDRoute> stored = select_did_routes(tx);
  std::set<std::string> taken, held;
  for (const DIDRoute& r : stored) (r.container_id == tenant ? held : taken).insert(r.pattern);
  // Built only for a pattern the tenant does not hold yet: a list saved
  // again unchanged costs no more than before.
  std::optional<DIDPatternIndex> index;
  // Index positions equal positions in `stored`, because `all` is filled in stored order; this
  // filter relies on that.
  auto other_tenants = [&](size_t k) { return stored[k].container_id != tenant; };
  for (const std::string& p : patterns) {
    if (!validate_did_pattern(p)) throw NewError("DID Route pattern is invalid %s", p);
    if (!taken.insert(p).second) throw NewError("Duplicate DID Route pattern %s", p);
    // A pattern the tenant already holds is not checked for overlap again.
    if (overlap == DIDOverlap::Allowed || held.contains(p)) continue;
    if (!index) {
      std::vector<std::string> all;
      all.reserve(stored.size());
      for (const DIDRoute& r : stored) all.push_back(r.pattern);
      index.emplace(all);
    }
    // Names neither the other tenant nor its pattern.
    if (index->Overlaps(p, other_tenants))
      throw NewError("DID Route pattern %s overlaps a pattern of another tenant", p);
  }
}

// Writes without any check; callers validate first, as `ReplaceTenantDIDRoutes` does.
void set_tenant_did_routes(Tx& tx, const std::string& tenant, const std::vector<std::string>& patterns) {
  exec(tx, "delete from did_routing where uuid = ?", {tenant});
  for (const std::string& p : patterns) exec(tx, "insert into did_routing (uuid, pattern) values (?,?)", {tenant, p});
}

void ValidateTenantDIDRoutes(const std::string& tenant, const std::vector<std::string>& patterns, DIDOverlap overlap) {
  db->begin([&](Tx& tx) { validate_tenant_did_routes(tx, tenant, patterns, overlap); });
}

void SetTenantDIDRoutes(const std::string& tenant, const std::vector<std::string>& patterns) {
  db->begin([&](Tx& tx) { set_tenant_did_routes(tx, tenant, patterns); });
}

void ReplaceTenantDIDRoutes(const std::string& tenant, const std::vector<std::string>& patterns, DIDOverlap overlap) {
  db->begin([&](Tx& tx) {
    validate_tenant_did_routes(tx, tenant, patterns, overlap);
    set_tenant_did_routes(tx, tenant, patterns);
  });
}

}  // namespace vo
