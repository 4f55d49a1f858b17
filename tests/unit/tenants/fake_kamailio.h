// A SIP proxy adapter whose dial plan rebuild records what the store held
// when it was called (the setting and the routes) and can be made to fail;
// its domain operations are not faked. `ScopedKamailio` installs one into
// the process-wide pointer for a test's lifetime.
#pragma once

#include <string>
#include <vector>

#include "host/kamailio.h"
#include "store/did_routes.h"
#include "store/settings.h"
#include "store/settings_keys.h"

namespace vo::testing {

class FakeKamailio : public Kamailio {
 public:
  struct Plan {
    std::string enabled;  // "did_routes_enabled" when the plan was applied
    std::vector<DIDRoute> routes;
  };
  std::vector<Plan> applied;
  std::string fail;  // ApplyDID raises this text when it is not empty

  void ApplyDID() override {
    applied.push_back(Plan{GetSetting(setting::kDidRoutesEnabled), ListDIDRoutes()});
    if (!fail.empty()) throw NewError(fail);
  }
  Error CreateKamailioDomain(const std::string&, const std::string&, const std::string&) override {
    return NewError("not faked");
  }
  KamailioDomain KamailioGetDomain(const std::string&) override { return {"", NewError("not faked")}; }
  Error KamailioRenameDomain(const std::string&, const std::string&, const std::string&) override {
    return NewError("not faked");
  }
  Error RemoveKamailioDomain(const std::string&) override { return NewError("not faked"); }
};

class ScopedKamailio {
 public:
  explicit ScopedKamailio(Kamailio* fake) : saved_(kamailio) { kamailio = fake; }
  ~ScopedKamailio() { kamailio = saved_; }
  ScopedKamailio(const ScopedKamailio&) = delete;
  ScopedKamailio& operator=(const ScopedKamailio&) = delete;

 private:
  Kamailio* saved_;
};

}  // namespace vo::testing
