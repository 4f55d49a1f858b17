// LocalKamailio: the SIP proxy adapter over Kamailio's MySQL database (MariaDB
// Connector/C) and its control tool "kamcmd" (through `vo::shell`).
//
// Thread-safe: no lock and no shared state; every operation opens its own
// connection, closes it before it returns, and binds every value it sends as a
// statement parameter. See host/kamailio.h for what each operation promises.
//
// The rows of a tenant with name N, domain D, address A and identifier I (one
// more than the largest domain_attrs.id, 1 on an empty table):
//   domain        N / I,  N.D / I,  A / I            (last_modified: local time)
//   domain_attrs  did I, name "setid", type 0, value I
//   dispatcher    setid I, "sip:A:5060", priority 1, description "N default"
// A DID route with pattern P of tenant N is the dial plan row dpid 1, pr the
// rank of P among all patterns by specificity (1 the most specific, see
// DIDRoutePriorities), match_op 2 (wildcard), match_exp P, match_len 0, empty
// substitution and replacement, attrs the identifier of N's own domain row
// (empty without one); plan/dial_plan.h decides them.
// The dial plan rebuild reads the domain rows (domain -> identifier) inside its
// one transaction, after it emptied the table, hands them to the caller's
// `plan` (plan/dial_plan.h decides the rows) and inserts the rows it answers,
// in its order, in statements of up to 1,000 rows each. So what `plan` reads
// (the store) is read inside the transaction, after the emptying, and
// concurrent rebuilds are kept apart by MySQL's locks on the table, with no
// lock of the adapter's own.
// A reload returns its first failure (ReloadKamailio, KamailioReloads), the
// shape the SIP proxy's contract fixes for reloading: RemoveDomain returns it,
// the operations that raise raise it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/kamailio.h"
#include "local/mysql_client.h"

namespace vo {

class LocalKamailio : public Kamailio {
 public:
  // Runs right after the transaction of CreateDomain, RemoveDomain (and
  // their forms without reload) and each dial plan rebuild begins; what it raises
  // rolls the transaction back and is the operation's failure.
  using OnConnect = std::function<void(MysqlConnection&)>;

  // The default connection: user "root" without a password over
  // /var/run/mysqld/mysqld.sock, database "kamailio"; no step on connect.
  explicit LocalKamailio(MysqlDsn dsn = {}, OnConnect on_connect = nullptr);

  void ApplyDID(bool enabled, const DialPlan& plan) override;
  void CreateDomain(const std::string& name, const std::string& domain, const std::string& address) override;
  // Reads the tenant's own row NAME exactly and, among the rows of its
  // identifier, the one "NAME.DOMAIN"; the name as a prefix of other rows
  // ("acme" of "acme2.example.com") never counts.
  KamailioDomain GetDomain(const std::string& name) override;
  // One connection for all names; three reads a name.
  std::map<std::string, KamailioRows> GetRows(const std::vector<std::string>& names) override;
  std::vector<std::string> NamesOnAddress(const std::string& address) override;
  void RenameDomain(const std::string& old_name, const std::string& new_name, const std::string& domain) override;
  Error RemoveDomain(const std::string& name) override;
  void CreateDomainRows(const std::string& name, const std::string& domain, const std::string& address) override;
  Error RemoveDomainRows(const std::string& name) override;
  void ReloadRows() override;
  std::vector<std::string> TenantNames() override;

 private:
  // CreateDomain's rows in one transaction (with the connect step); raises.
  void insert_rows(const std::string& name, const std::string& domain, const std::string& address);
  // RemoveDomain's rows in one transaction (with the connect step): the
  // reloads the removed rows need, nothing when the name has no domain row.
  // Raises every failure.
  std::optional<unsigned> delete_rows(const std::string& name);
  // Begins, runs the connect step when `with_step`, runs `body`, commits; any
  // failure rolls back and raises.
  void in_transaction(MysqlConnection& connection, bool with_step, const std::function<void()>& body);
  // Inserts the rows `plan` makes of the domain rows read in the transaction.
  void insert_routes(MysqlConnection& connection, const DialPlan& plan);

  MysqlDsn dsn_;
  OnConnect on_connect_;
};

// Makes the running Kamailio reread all its tables: "kamcmd dispatcher.reload",
// then "domain.reload", then "dialplan.reload", through `vo::shell`, waiting
// out Kamailio's limit on reloads (local/kamailio_reload.h). The first failure
// is returned and the later reloads are not run. kamcmd exits 0 also when
// Kamailio refuses, answering "error: 500 - ..." on its standard output: that
// answer is a failure too, "COMMAND: error: 500 - ...". The operations above
// reload only the modules whose tables they changed (dispatcher: dispatcher;
// domain: domain and domain_attrs; dialplan: dialplan), and any whose earlier
// reload failed.
Error ReloadKamailio();

}  // namespace vo
