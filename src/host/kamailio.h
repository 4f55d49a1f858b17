// Kamailio: the SIP proxy's rows in its MySQL database (each tenant's domains,
// its dispatcher set and destination; the host-wide dial plan of DID routes),
// and the reloads that make the running proxy reread them ("kamcmd"). Each
// operation that writes reloads the parts of the proxy whose rows it changed
// (but for the forms without reload, which leave it to ReloadRows); as
// Kamailio takes at most one dispatcher and one dial plan reload in 5 seconds,
// such an operation may wait up to that long, and up to 10 seconds when
// another client of the proxy reloads too.
//
// Thread-safe: no lock and no shared connection; every operation opens its own
// connection and closes it before it returns, and MySQL's transactions keep
// each operation whole. The dial plan rebuild calls its caller's `plan` inside
// its MySQL transaction (which reads the store there, taking the store lock);
// no caller may hold the store lock while calling any operation here.
//
// Raises or returns: GetDomain (a probe: callers ask whether the tenant has
// rows), RemoveDomain and RemoveDomainRows (callers let "not configured" pass)
// return their error, a shape the SIP proxy's contract fixes for the look-up and the
// removal, so their callers raise the failures they do not branch on; every
// other operation raises. "Not configured" (no rows under the name) is an
// answer, not a failure: its error is of the kind ErrorKind::kNotFound, which
// KamailioNotConfigured tells and which no failure carries, so that a database
// that could not be read is never taken for one without rows.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"

namespace vo {

// The error of a look-up or removal that found no rows under NAME: "'NAME'
// is not configured in Kamailio database", of the kind ErrorKind::kNotFound,
// which KamailioNotConfigured tells and no failure carries (whatever its
// errno: a MySQL failure, a failed reload, a missing socket).
WrappedError KamailioNotConfiguredError(const std::string& name);
// Whether the error is that answer; false for none and for every failure to
// read or write (a database that cannot be reached, a failed reload).
bool KamailioNotConfigured(const Error& error);

// GetDomain's result: the domain, or the error that stands for it.
struct KamailioDomain {
  std::string domain;
  Error error;
  // Rows under the name, and their domain.
  bool Found() const { return !error; }
  // No rows under the name: the database was read and holds none.
  bool Missing() const { return KamailioNotConfigured(error); }
  // The database could not be read: nothing is known of the rows.
  bool Unreadable() const { return error && !Missing(); }
};

// The rows of one tenant: those under the identifier of the domain row named
// like it.
struct KamailioRows {
  std::string domain;                     // the part after "NAME." of its rows; empty when none
  std::vector<std::string> domains;       // every domain row of the identifier, in row order
  std::vector<std::string> destinations;  // the dispatcher destinations of its set, in row order
};

// One row of the dial plan (table `dialplan`), as written.
struct DialPlanRow {
  int dpid = 0;
  int pr = 0;  // priority: the proxy tries lower ones first
  int match_op = 0;
  std::string match_exp;
  int match_len = 0;
  std::string subst_exp;
  std::string repl_exp;
  std::string attrs;

  bool operator==(const DialPlanRow&) const = default;
};

// The rows of the dial plan in the order they are written, made from the
// proxy's domain rows (domain -> identifier, a later row with the same domain
// replacing an earlier one) read in the rebuild's transaction. Called inside
// that transaction; what it raises rolls the rebuild back.
using DialPlan = std::function<std::vector<DialPlanRow>(const std::map<std::string, std::string>& dids)>;

class Kamailio {
 public:
  virtual ~Kamailio() = default;
  // In one transaction empties the dial plan and, when `enabled`, writes the
  // rows `plan` makes of the domain rows read in it, then reloads; raises.
  // tenants/dial_plan.h makes them from the stored DID routes when the
  // setting "did_routes_enabled" is "1".
  virtual void ApplyDID(bool enabled, const DialPlan& plan) = 0;
  // Writes the tenant's three domains (NAME, NAME.DOMAIN, ADDRESS), its "setid"
  // attribute and its dispatcher destination "sip:ADDRESS:5060" under a new
  // identifier, then reloads. A failed reload removes the rows again and is
  // raised as "kamailio reload failed: ...".
  virtual void CreateDomain(const std::string& name, const std::string& domain, const std::string& address) = 0;
  // The domain under which the tenant's domains were made: the part after
  // "NAME." of the tenant's own domain row. "'NAME' is not configured in
  // Kamailio database" when there is none.
  virtual KamailioDomain GetDomain(const std::string& name) = 0;
  // The rows of each of NAMES that has a domain row named like it; a name
  // without one is left out. Reads only; raises on failure.
  virtual std::map<std::string, KamailioRows> GetRows(const std::vector<std::string>& names) = 0;
  // The names whose rows hold ADDRESS: for each identifier with a domain row
  // ADDRESS, its domain row named like a tenant (one without a full stop), in
  // name order. A creation on ADDRESS fails on such rows of another name (the
  // domain is unique), so the caller removes those no tenant holds. Reads
  // only; raises on failure.
  virtual std::vector<std::string> NamesOnAddress(const std::string& address) = 0;
  // Renames the rows NAME and NAME.DOMAIN; the address and dispatcher rows keep
  // their values. Reloads.
  virtual void RenameDomain(const std::string& old_name, const std::string& new_name, const std::string& domain) = 0;
  // Removes every row of the tenant's identifier (domains, attributes,
  // dispatcher, dial plan), then reloads. "'NAME' is not configured in Kamailio
  // database" when the tenant has no domain row.
  virtual Error RemoveDomain(const std::string& name) = 0;

  // The writes without their reloads, for a caller that changes the rows of
  // many tenants and then reloads once (ReloadRows): Kamailio takes at most
  // one dispatcher reload in 5 seconds, so a reload per tenant would cost 5
  // seconds each. Until that reload the running proxy keeps the rows it had;
  // the rows written stay due for the next reload of the process whatever
  // becomes of the caller.
  //
  // CreateDomain's rows, committed, without the reload; raises.
  virtual void CreateDomainRows(const std::string& name, const std::string& domain, const std::string& address) = 0;
  // RemoveDomain's removal, committed, without the reload, with RemoveDomain's
  // answer: nothing when rows went, "not configured" when the name has no
  // domain row (nothing changed), else the failure to read or remove.
  virtual Error RemoveDomainRows(const std::string& name) = 0;
  // Reloads the parts of the proxy that the writes without reload changed
  // (the dispatcher and the domains, and the dial plan when a removal took
  // rows of it). Raises the reload's failure; the rows stay written, and a
  // caller that wants rows the proxy did not take gone removes them.
  virtual void ReloadRows() = 0;
  // Every name that has rows of a tenant's shape: a domain row without a full
  // stop whose identifier also has a row "NAME." followed by a domain, in
  // name order. Addresses (with full stops) and the host-wide dial plan are
  // never names. Reads only; raises on failure, so that a database that could
  // not be read is never taken for one without rows.
  virtual std::vector<std::string> TenantNames() = 0;
};

// Forwards every operation to another adapter: a test derives from it and
// overrides the one operation it wants to fail or observe, keeping the rest real.
class KamailioWrapper : public Kamailio {
 public:
  explicit KamailioWrapper(Kamailio* target) : target_(target) {}
  Kamailio* target() const { return target_; }

  void ApplyDID(bool enabled, const DialPlan& plan) override { target_->ApplyDID(enabled, plan); }
  void CreateDomain(const std::string& name, const std::string& domain, const std::string& address) override {
    target_->CreateDomain(name, domain, address);
  }
  KamailioDomain GetDomain(const std::string& name) override { return target_->GetDomain(name); }
  std::map<std::string, KamailioRows> GetRows(const std::vector<std::string>& names) override {
    return target_->GetRows(names);
  }
  std::vector<std::string> NamesOnAddress(const std::string& address) override {
    return target_->NamesOnAddress(address);
  }
  void RenameDomain(const std::string& old_name, const std::string& new_name, const std::string& domain) override {
    target_->RenameDomain(old_name, new_name, domain);
  }
  Error RemoveDomain(const std::string& name) override { return target_->RemoveDomain(name); }
  void CreateDomainRows(const std::string& name, const std::string& domain, const std::string& address) override {
    target_->CreateDomainRows(name, domain, address);
  }
  Error RemoveDomainRows(const std::string& name) override { return target_->RemoveDomainRows(name); }
  void ReloadRows() override { target_->ReloadRows(); }
  std::vector<std::string> TenantNames() override { return target_->TenantNames(); }

 private:
  Kamailio* target_;
};

// The process-wide SIP proxy adapter; set at start-up (tests swap in fakes).
extern Kamailio* kamailio;

// Whether ROWS are exactly those that CreateDomain(NAME, DOMAIN,
// ADDRESS) writes: the domains NAME, NAME.DOMAIN and ADDRESS, and the one
// destination "sip:ADDRESS:5060".
bool KamailioRowsPointAt(const KamailioRows& rows, const std::string& name, const std::string& domain,
                         const std::string& address);

// Makes the tenant's rows point at ADDRESS under DOMAIN unless they already do
// (ROWS: what GetRows found for NAME, null for none): rows that point
// elsewhere are removed first, then made again. True when rows were made: they
// have a new identifier, which the dial plan rows of the tenant's DID routes
// must name, so a caller whose tenant has routes rebuilds the dial plan.
// Raises the first failure; rows that could not be made again are missing,
// and a caller that compares again later retries.
bool PointKamailioDomain(Kamailio& proxy, const KamailioRows* rows, const std::string& name, const std::string& domain,
                         const std::string& address);

}  // namespace vo
