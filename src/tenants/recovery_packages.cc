// Settling an update's row, its add-on packages: each installed or removed
// as the stored add-ons want it.
#include "tenants/recovery_parts.h"

#include <map>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/log.h"
#include "host/lxc.h"
#include "store/app_table.h"
#include "store/tenants.h"

namespace vo::settlement {

// The add-on packages as the stored add-ons want them: a package a stored
// add-on has is installed, one no stored add-on has is removed (as the undo
// of the update's add-on steps would). What the container answers never holds
// the settlement: a package that cannot be read (no package tool, an answer
// no tool gives, a container that cannot be asked) is not managed here and is
// left as it is, and an install or removal the container refuses is noted and
// left. A container stopped now is started for the reads only when the update
// began with it running (the settlement starts it at its end anyway): one
// that someone stopped is never started just to look.
void settle_packages(const TenantTask& t, const Tenant& stored, const std::string& name, settled& s) {
  std::map<std::string, bool> wanted;  // package -> a stored add-on has it
  for (const auto& [key, app] : app_table) {
    if (app.package_name.empty()) continue;
    auto row = stored.apps.find(key);
    wanted[app.package_name] = wanted[app.package_name] || (row != stored.apps.end() && row->second.active);
  }
  std::optional<LxdInstance> c = listed(name);
  if (!c) return;
  if (c->status != "Running") {
    if (!t.running) {
      s.found += ", packages of stopped " + name + " not read";
      return;
    }
    lxc->Start(name);
  }
  for (const auto& [package, want] : wanted) {
    PackageRead read = lxc->ReadPackage(name, package);
    if (read.state == PackageRead::State::kUnmanaged) {
      s.found += ", no package manager in " + name;
      return;
    }
    if (!read.Installed() && !read.Absent()) {
      s.found += ", package " + package + " of " + name + " could not be read";
      if (read.error) s.found += " (" + log::Bounded(read.error->message()) + ")";
      continue;
    }
    const bool install = want && read.Absent();
    if (!install && (want || !read.Installed())) continue;
    s.found += install ? ", package " + package + " missing" : ", package " + package + " without its add-on";
    // What the adapter raises is the container's answer; anything else (the
    // process ending) passes on and leaves the row.
    Error refused;
    try {
      if (install) {
        lxc->InstallPackage(name, package);
      } else {
        lxc->RemovePackage(name, package);
      }
    } catch (const WrappedError& e) {
      refused = e;
    }
    const std::string action = install ? "installed" : "removed";
    if (refused) {
      s.done += "package " + package + " could not be " + action + " (" + log::Bounded(refused->message()) +
                "): left as it is; ";
    } else {
      s.done += "package " + package + " " + action + "; ";
    }
  }
}

}  // namespace vo::settlement
