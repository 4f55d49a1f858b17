/*
 * Keeps each tenant as rows in Kamailio's MySQL tables and tells the running Kamailio to reread
 * them. Every operation opens its own connection, and each write runs inside in_transaction, which
 * commits or rolls back as one unit. CreateDomain, RemoveDomain, RenameDomain and ApplyDID reload
 * right after their write. CreateDomainRows and RemoveDomainRows only mark modules due, and
 * ReloadRows reloads them later. Reads find a tenant through its own row's identifier and the
 * "NAME.DOMAIN" row that shares it.
 */
#include "local/local_kamailio.h"

#include <charconv>
#include <ctime>
#include <map>
#include <optional>
#include <vector>

#include "local/kamailio_reload.h"

namespace vo {
namespace {

// A single prepared statement runs three times per tenant: for the name, for "NAME.DOMAIN" and for
// the address.
constexpr const char* kInsertDomain = "INSERT INTO domain(domain, did, last_modified) VALUES (?, ?, ?)";
// Dial plan rows go in batches of this many per statement (8 values each,
// well below the server's 65,535 placeholders).
constexpr size_t kDialplanBatch = 1000;
// Placeholders per dial plan row, so a full batch binds 1000 × 8 = 8000 values.
constexpr size_t kDialplanColumns = 8;
constexpr const char* kUpdateDomain = "UPDATE domain SET domain = ? WHERE domain = ?";
constexpr const char* kSelectDid = "SELECT did FROM domain WHERE domain = ?";
// Ordering by id makes the earliest inserted row the first match in GetDomain and GetRows.
constexpr const char* kSelectDomains = "SELECT domain FROM domain WHERE did = ? ORDER BY id";

// "insert into dialplan(...) values (?, ...), (?, ...)" for `rows` rows.
std::string insert_dialplan_sql(size_t rows) {
  std::string sql =
      "insert into dialplan(dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs) values ";
  // Only rows after the first get a leading comma; for rows = 2 the text ends "values (?, ...),
  // (?, ...)".
  for (size_t i = 0; i < rows; ++i) sql += i ? ", (?, ?, ?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?, ?, ?, ?)";
  return sql;
}

WrappedError not_configured(const std::string& name) { return KamailioNotConfiguredError(name); }

// The domain a tenant's row "NAME.DOMAIN" was made under; nothing for another row.
std::optional<std::string> registered_under(const std::string& name, const MysqlValue& row) {
  // For name "acme", row "acme.example.com" gives "example.com". "acme." is no longer than the
  // prefix, "acme2.example.com" fails the compare, and a NULL row gives nothing.
  const std::string prefix = name + ".";
  if (!row || row->size() <= prefix.size() || row->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return row->substr(prefix.size());
}

// The host's local time as "YYYY-MM-DD HH:MM:SS".
std::string local_time_text() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  // The 19-character result fits the 32-byte buffer.
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// max(id) is NULL on an empty table, which gives 1; "41" gives 42. Text with anything besides
// digits, such as "41x", raises instead of being cut short. This runs inside insert_rows'
// transaction.
int64_t next_identifier(MysqlConnection& connection) {
  auto rows = connection.query("select max(id) from domain_attrs");
  if (rows.empty() || !rows[0][0]) return 1;
  const std::string& text = *rows[0][0];
  int64_t largest = 0;
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), largest);
  if (failure != std::errc() || end != text.data() + text.size()) {
    throw NewError("domain_attrs: the largest id %q is not a number", text);
  }
  return largest + 1;
}

}  // namespace

Error ReloadKamailio() { return kamailio_reloads().Reload(kReloadAll); }

LocalKamailio::LocalKamailio(MysqlDsn dsn, OnConnect on_connect)
    : dsn_(std::move(dsn)), on_connect_(std::move(on_connect)) {}

// The connect step runs after begin, so its failure is rolled back like the body's. The exception
// is rethrown after rollback.
void LocalKamailio::in_transaction(MysqlConnection& connection, bool with_step, const std::function<void()>& body) {
  connection.begin();
  try {
    if (with_step && on_connect_) on_connect_(connection);
    body();
    connection.commit();
  } catch (...) {
    connection.rollback();
    throw;
  }
}

// A failed reload removes the rows just written. If that removal fails too, both messages are
// raised together.
void LocalKamailio::CreateDomain(const std::string& name, const std::string& domain, const std::string& address) {
  insert_rows(name, domain, address);
  if (Error reload = kamailio_reloads().Reload(kReloadDispatcher | kReloadDomain)) {
    std::string text = Format("kamailio reload failed: %s", reload->message());
    if (Error removed = RemoveDomain(name)) {
      throw NewError("\n%s\nkamailio-remove failed: %s", text, removed->message());
    }
    throw NewError("%s", text);
  }
}

void LocalKamailio::insert_rows(const std::string& name, const std::string& domain, const std::string& address) {
  MysqlConnection connection(dsn_);
  in_transaction(connection, true, [&] {
    int64_t id = next_identifier(connection);
    std::string did = std::to_string(id);
    std::string now = local_time_text();
    MysqlStatement insert_domain(connection, kInsertDomain);
    for (const std::string& row : {name, name + "." + domain, address}) insert_domain.exec({row, did, now});
    connection.exec("INSERT INTO domain_attrs(did, name, type, value, last_modified) VALUES (?, ?, ?, ?, ?)",
                    {did, "setid", 0, did, now});
    connection.exec("INSERT INTO dispatcher(setid, destination, priority, description) VALUES (?, ?, ?, ?)",
                    {id, "sip:" + address + ":5060", 1, name + " default"});
  });
}

// The identifier is looked up before the transaction. A name without a row returns nothing and
// leaves everything untouched.
std::optional<unsigned> LocalKamailio::delete_rows(const std::string& name) {
  // Only the modules whose rows went are reloaded.
  unsigned reloads = kReloadDomain;
  MysqlConnection connection(dsn_);
  auto rows = connection.query(kSelectDid, {name});
  if (rows.empty() || !rows[0][0]) return std::nullopt;
  const std::string did = *rows[0][0];
  in_transaction(connection, true, [&] {
    connection.exec("DELETE FROM domain_attrs WHERE did = ?", {did});
    connection.exec("DELETE FROM domain WHERE did = ?", {did});
    // Dispatcher and dial plan are reloaded only when rows of theirs were deleted. Domain is
    // always reloaded, because the domain rows for the identifier are always deleted.
    if (connection.exec("DELETE FROM dispatcher WHERE setid = ?", {did}) > 0) reloads |= kReloadDispatcher;
    if (connection.exec("DELETE FROM dialplan WHERE attrs = ?", {did}) > 0) reloads |= kReloadDialplan;
  });
  return reloads;
}

// An unknown name yields the not-configured error without any reload. Otherwise the reload's first
// failure is returned.
Error LocalKamailio::RemoveDomain(const std::string& name) {
  unsigned reloads = 0;
  Error failed = AsError([&] {
    std::optional<unsigned> removed = delete_rows(name);
    if (!removed) throw not_configured(name);
    reloads = *removed;
  });
  if (failed) return failed;
  return kamailio_reloads().Reload(reloads);
}

void LocalKamailio::CreateDomainRows(const std::string& name, const std::string& domain, const std::string& address) {
  insert_rows(name, domain, address);
  // The modules are only marked due; ReloadRows later reloads them together with anything else
  // due.
  kamailio_reloads().Due(kReloadDispatcher | kReloadDomain);
}

Error LocalKamailio::RemoveDomainRows(const std::string& name) {
  return AsError([&] {
    std::optional<unsigned> removed = delete_rows(name);
    if (!removed) throw not_configured(name);
    kamailio_reloads().Due(*removed);
  });
}

void LocalKamailio::ReloadRows() {
  // The two modules every write touches, and whatever else is due (the dial
  // plan after a removal that took rows of it).
  if (Error reload = kamailio_reloads().Reload(kReloadDispatcher | kReloadDomain)) throw *reload;
}

// A tenant name is an undotted row that shares its identifier with a longer row starting with
// "NAME.", such as "acme" with "acme.example.com".
std::vector<std::string> LocalKamailio::TenantNames() {
  MysqlConnection connection(dsn_);
  std::vector<std::string> names;
  // The prefix is compared as text: a name may hold LIKE's wildcards.
  for (const MysqlRow& row : connection.query(
           "SELECT DISTINCT named.domain FROM domain AS named JOIN domain AS under ON under.did = named.did "
           "WHERE named.domain NOT LIKE '%.%' AND CHAR_LENGTH(under.domain) > CHAR_LENGTH(named.domain) + 1 "
           "AND LEFT(under.domain, CHAR_LENGTH(named.domain) + 1) = CONCAT(named.domain, '.') "
           "ORDER BY named.domain")) {
    if (row[0]) names.push_back(*row[0]);
  }
  return names;
}

KamailioDomain LocalKamailio::GetDomain(const std::string& name) {
  KamailioDomain result;
  result.error = AsError([&] {
    MysqlConnection connection(dsn_);
    // Every own row is tried in turn, and the first one whose identifier has a "NAME.DOMAIN" row
    // ends the search.
    for (const MysqlRow& own : connection.query(kSelectDid, {name})) {
      if (!own[0]) continue;
      for (const MysqlRow& row : connection.query(kSelectDomains, {*own[0]})) {
        if (std::optional<std::string> domain = registered_under(name, row[0])) {
          result.domain = *domain;
          return;
        }
      }
    }
    throw not_configured(name);
  });
  // On failure the caller gets an empty domain together with the error.
  if (result.error) result.domain.clear();
  return result;
}

std::map<std::string, KamailioRows> LocalKamailio::GetRows(const std::vector<std::string>& names) {
  std::map<std::string, KamailioRows> found;
  MysqlConnection connection(dsn_);
  for (const std::string& name : names) {
    auto own = connection.query(kSelectDid, {name});
    // Names without an own row are left out of the map. A name that has one always gets an entry,
    // even when it has no domains or destinations.
    if (own.empty() || !own[0][0]) continue;
    KamailioRows& rows = found[name];
    for (const MysqlRow& row : connection.query(kSelectDomains, {*own[0][0]})) {
      if (!row[0]) continue;
      rows.domains.push_back(*row[0]);
      std::optional<std::string> domain = registered_under(name, row[0]);
      // The first match in id order wins, while every domain row still goes into `domains`.
      if (domain && rows.domain.empty()) rows.domain = *domain;
    }
    for (const MysqlRow& row :
         connection.query("SELECT destination FROM dispatcher WHERE setid = ? ORDER BY id", {*own[0][0]})) {
      if (row[0]) rows.destinations.push_back(*row[0]);
    }
  }
  return found;
}

std::vector<std::string> LocalKamailio::NamesOnAddress(const std::string& address) {
  MysqlConnection connection(dsn_);
  std::vector<std::string> names;
  // Returns the undotted names sharing an identifier with the address's row, excluding the address
  // row itself.
  for (const MysqlRow& row :
       connection.query("SELECT DISTINCT named.domain FROM domain AS at JOIN domain AS named ON named.did = at.did "
                        "WHERE at.domain = ? AND named.domain <> at.domain AND named.domain NOT LIKE '%.%' "
                        "ORDER BY named.domain",
                        {address})) {
    if (row[0]) names.push_back(*row[0]);
  }
  return names;
}

void LocalKamailio::RenameDomain(const std::string& old_name, const std::string& new_name, const std::string& domain) {
  {
    MysqlConnection connection(dsn_);
    // Both renames commit together without the connect step. A name with no rows updates nothing,
    // but the domain reload still runs.
    in_transaction(connection, false, [&] {
      MysqlStatement update(connection, kUpdateDomain);
      update.exec({new_name, old_name});
      update.exec({new_name + "." + domain, old_name + "." + domain});
    });
  }
  // The connection is closed by the block above before the reload starts.
  if (Error reload = kamailio_reloads().Reload(kReloadDomain)) throw *reload;
}

void LocalKamailio::insert_routes(MysqlConnection& connection, const DialPlan& plan) {
  // A later row with the same domain replaces an earlier one.
  std::map<std::string, std::string> dids;
  for (const MysqlRow& row : connection.query("select domain, did from domain")) {
    // NULL columns become empty strings, so a NULL domain maps under "".
    dids[row[0].value_or("")] = row[1].value_or("");
  }
  const std::vector<DialPlanRow> rows = plan(dids);

  // One statement per batch of rows: a statement per row spent most of a large
  // rebuild on round trips to the server. The rows and their order are the same.
  SqlArgs batch;
  // Prepared once and reused for every full batch; only the final partial batch gets a statement
  // of its own size. For 2,500 rows, full runs twice and a 500-row statement runs once.
  std::optional<MysqlStatement> full;
  auto flush = [&](size_t count) {
    if (count == kDialplanBatch) {
      if (!full) full.emplace(connection, insert_dialplan_sql(kDialplanBatch));
      full->exec(batch);
    } else {
      MysqlStatement(connection, insert_dialplan_sql(count)).exec(batch);
    }
    batch.clear();
  };
  for (const DialPlanRow& row : rows) {
    for (Arg value : SqlArgs{row.dpid, row.pr, row.match_op, row.match_exp, row.match_len, row.subst_exp, row.repl_exp,
                             row.attrs}) {
      batch.push_back(std::move(value));
    }
    // Flushes as soon as 1000 rows' values (8000 arguments) have gathered.
    if (batch.size() == kDialplanBatch * kDialplanColumns) flush(kDialplanBatch);
  }
  // Leftover values always form whole rows, since each row adds exactly eight.
  if (!batch.empty()) flush(batch.size() / kDialplanColumns);
}

void LocalKamailio::ApplyDID(bool enabled, const DialPlan& plan) {
  {
    MysqlConnection connection(dsn_);
    in_transaction(connection, true, [&] {
      // When `enabled` is false, the table is left empty and only the dial plan is reloaded.
      connection.exec("delete from dialplan");
      if (enabled) insert_routes(connection, plan);
    });
  }
  // Raised after the commit, so the new rows stay even when the reload fails.
  if (Error reload = kamailio_reloads().Reload(kReloadDialplan)) throw *reload;
}

}  // namespace vo
