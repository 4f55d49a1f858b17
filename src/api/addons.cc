/*
 * Builds the add-on map of a tenant from the raw "apps" member, then fills in the edition's
 * default keys that the request did not name.
 */
#include "api/addons.h"

#include <string>
#include <vector>

#include "core/error.h"
#include "server/request_members.h"
#include "store/settings.h"
#include "store/settings_keys.h"

namespace vo {
std::map<std::string, int64_t> ApiAddonList(const nlohmann::json& apps, int64_t extensions,
                                            std::set<std::string>* defaulted) {
  std::map<std::string, int64_t> list;
  // The decoded keys go into `read` and reach `list` only when the whole decode succeeds, so a
  // single non-integer value leaves only the defaults.
  Try([&] {
    std::map<std::string, int64_t> read;
    if (apps.is_null()) return;
    if (apps.is_array()) {
      for (const std::string& key : text_elements(apps, "apps")) read[key] = -1;
    } else if (apps.is_object()) {
      for (auto it = apps.begin(); it != apps.end(); ++it) {
        int64_t max = integer_value(*it, "apps", Dialect::Api);
        if (max == 0 && (it.key() == "zrq-basic" || it.key() == "zrq-advanced")) max = -1;
        read[it.key()] = max;
      }
    }
    list = std::move(read);
  });
  auto add = [&](const char* key, int64_t max) {
    // try_emplace leaves a key the request gave untouched; only keys actually inserted are
    // reported in `defaulted`.
    if (list.try_emplace(key, max).second && defaulted) defaulted->insert(key);
  };
  if (GetSetting(setting::kNorvane) == "yes") {
    add("zrq-basic", 0);
    add("zrq-advanced", 0);
  } else {
    add("extensions", extensions);
  }
  return list;
}

}  // namespace vo
