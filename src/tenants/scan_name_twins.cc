// Stored tenants whose names differ only in letter case: all stay, and the
// operator is told once per process.
#include "tenants/scan_parts.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/text.h"

namespace vo::container_scan {

name_twins find_name_twins(const std::map<std::string, container_details>& by_name) {
  name_twins twins;
  for (const auto& [name, d] : by_name)
    if (d.known) twins[LowerAscii(name)].push_back(name);
  std::erase_if(twins, [](const auto& group) { return group.second.size() < 2; });
  return twins;
}

// Writes once per process a WARN record naming each group of such tenants:
// every one of them stays, and the operator renames all but one.
void report_name_twins(const name_twins& twins) {
  static std::mutex lock;
  static std::set<std::vector<std::string>> reported;
  for (const auto& [folded, names] : twins) {
    {
      std::lock_guard guard(lock);
      if (!reported.insert(names).second) continue;
    }
    log::Warn(
        ordered_json{{"category", "CONFIGURATION"}, {"event", "tenant-names-differ-only-in-case"}, {"names", names}},
        "Tenants whose names differ only in letter case share their SIP domain and web host name: the scan "
        "keeps the SIP rows of one of them only; rename the others");
  }
}

}  // namespace vo::container_scan
