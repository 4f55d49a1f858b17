// Kamailio: the SIP proxy's rows in its MySQL database (each tenant's domains,
// its dispatcher set and destination; the host-wide dial plan of DID routes),
// and the reloads that make the running proxy reread them ("kamcmd"). Each
// operation that writes reloads the parts of the proxy whose rows it changed;
// as Kamailio takes at most one dispatcher and one dial plan reload in 5
// seconds, such an operation may wait up to that long, and up to 10 seconds
// when another client of the proxy reloads too.
//
// Thread-safe: no lock and no shared connection; every operation opens its own
// connection and closes it before it returns, and MySQL's transactions keep
// each operation whole. The dial plan rebuild reads the store inside its MySQL
// transaction (taking the store lock); no caller may hold the store lock while
// calling any operation here. The domain operations return their error; the
// dial plan rebuild raises.
#pragma once

#include <string>

#include "core/error.h"

namespace vo {

// KamailioGetDomain's result: the domain, or the error that stands for it.
struct KamailioDomain {
  std::string domain;
  Error error;
};

class Kamailio {
 public:
  virtual ~Kamailio() = default;
  // Rebuilds the dial plan from the stored DID routes when the setting
  // "did_routes_enabled" is "1", empties it otherwise, then reloads; raises.
  virtual void ApplyDID() = 0;
  // Writes the tenant's three domains (NAME, NAME.DOMAIN, ADDRESS), its "setid"
  // attribute and its dispatcher destination "sip:ADDRESS:5060" under a new
  // identifier, then reloads. A failed reload removes the rows again and is
  // returned as "kamailio reload failed: ...".
  virtual Error CreateKamailioDomain(const std::string& name, const std::string& domain,
                                     const std::string& address) = 0;
  // The domain under which the tenant's domains were made: the part after
  // "NAME." of the tenant's own domain row. "'NAME' is not configured in
  // Kamailio database" when there is none.
  virtual KamailioDomain KamailioGetDomain(const std::string& name) = 0;
  // Renames the rows NAME and NAME.DOMAIN; the address and dispatcher rows keep
  // their values. Reloads.
  virtual Error KamailioRenameDomain(const std::string& old_name, const std::string& new_name,
                                     const std::string& domain) = 0;
  // Removes every row of the tenant's identifier (domains, attributes,
  // dispatcher, dial plan), then reloads. "'NAME' is not configured in Kamailio
  // database" when the tenant has no domain row.
  virtual Error RemoveKamailioDomain(const std::string& name) = 0;
};

// Forwards every operation to another adapter: a test derives from it and
// overrides the one operation it wants to fail or observe, keeping the rest real.
class KamailioWrapper : public Kamailio {
 public:
  explicit KamailioWrapper(Kamailio* target) : target_(target) {}
  Kamailio* target() const { return target_; }

  void ApplyDID() override { target_->ApplyDID(); }
  Error CreateKamailioDomain(const std::string& name, const std::string& domain,
                             const std::string& address) override {
    return target_->CreateKamailioDomain(name, domain, address);
  }
  KamailioDomain KamailioGetDomain(const std::string& name) override {
    return target_->KamailioGetDomain(name);
  }
  Error KamailioRenameDomain(const std::string& old_name, const std::string& new_name,
                             const std::string& domain) override {
    return target_->KamailioRenameDomain(old_name, new_name, domain);
  }
  Error RemoveKamailioDomain(const std::string& name) override {
    return target_->RemoveKamailioDomain(name);
  }

 private:
  Kamailio* target_;
};

// The process-wide SIP proxy adapter; set at start-up (tests swap in fakes).
extern Kamailio* kamailio;

}  // namespace vo
