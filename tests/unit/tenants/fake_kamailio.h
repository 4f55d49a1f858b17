// A SIP proxy adapter whose dial plan rebuild records what the store held
// when it was called (the setting and the routes) and can be made to fail;
// every other operation is unfaked.
#pragma once

#include <string>
#include <vector>

#include "kit/unfaked.h"
#include "store/did_routes.h"
#include "store/settings.h"
#include "store/settings_keys.h"

namespace vo::testing {

class FakeKamailio : public UnfakedKamailio {
 public:
  struct Plan {
    std::string enabled;  // "did_routes_enabled" when the plan was applied
    std::vector<DIDRoute> routes;
  };
  std::vector<Plan> applied;
  std::string fail;  // ApplyDID raises this text when it is not empty

  void ApplyDID(bool, const DialPlan&) override {
    applied.push_back(Plan{GetSetting(setting::kDidRoutesEnabled), ListDIDRoutes()});
    if (!fail.empty()) throw NewError(fail);
  }
};

}  // namespace vo::testing
