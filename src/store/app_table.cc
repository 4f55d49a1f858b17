// The add-on rows of this deployment. A deployment that sells other add-ons
// changes this file alone: the keys "extensions", "zrq-basic", "zrq-advanced",
// "performance", "quastor", "zrq-performance" and "zrq-quastor" must stay (the
// tenant operations name them), and keys of the customer edition begin with
// "zrq-".
#include "store/app_table.h"

namespace vo {
namespace {

// An add-on without a maximum, installed by the package named after its key.
App packaged(const std::string& key) { return App{key, true, -1, false}; }
// An add-on without a maximum that needs no package.
App unpackaged() { return App{"", true, -1, false}; }

}  // namespace

const std::map<std::string, App> app_table = {
    // The PBX product's add-ons. The extension count is always on and is the
    // one add-on with a maximum.
    {"extensions", App{"", false, -1, true}},
    {"performance", packaged("performance")},
    {"quastor", packaged("quastor")},
    {"supervision", packaged("supervision")},
    {"cloudphone", packaged("cloudphone")},
    {"desktop", packaged("desktop")},
    {"virtual-agents", packaged("virtual-agents")},
    {"rooms", packaged("rooms")},
    // The customer edition's tiers and its variants of the same add-ons.
    {"zrq-basic", unpackaged()},
    {"zrq-advanced", unpackaged()},
    {"zrq-performance", packaged("zrq-performance")},
    {"zrq-quastor", packaged("zrq-quastor")},
    {"zrq-supervision", packaged("zrq-supervision")},
    {"zrq-cloudphone", packaged("zrq-cloudphone")},
    {"zrq-desktop", packaged("zrq-desktop")},
    {"zrq-virtual-agents", packaged("zrq-virtual-agents")},
    {"zrq-rooms", packaged("zrq-rooms")},
};

}  // namespace vo
