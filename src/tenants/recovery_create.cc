// Settling a creation's row: the half made tenant undone, or, when its
// container carries the mark of a creation that finished, the tenant kept.
#include "tenants/recovery_parts.h"

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "auth/api_keys.h"
#include "core/error.h"
#include "core/util.h"
#include "host/apache.h"
#include "host/firewall.h"
#include "host/lxc.h"
#include "store/tenants.h"
#include "store/users.h"
#include "tenants/configure.h"
#include "tenants/firewall.h"
#include "tenants/report.h"

namespace vo::settlement {
namespace {

using namespace tenant_report;

// The container that the creation of tenant ID marked as finished with it,
// under whatever name it carries now.
std::optional<LxdInstance> finished_for(const std::string& id) {
  for (LxdInstance& c : lxc->Instances())
    if (c.config.created_for == id) return std::move(c);
  return std::nullopt;
}

// A creation whose container carries its finished mark ran to its end, and
// its row outlived it (the journal delete failed, or the database was
// restored from a copy taken while the body ran). The tenant is kept whole:
// what the store may lack of it is taken from the container, and its site
// and the firewall are written again. Nothing is removed.
settled keep_creation(const TenantTask& t, const std::optional<Tenant>& stored, const LxdInstance& c, settled& s) {
  const std::string& name = c.name;
  s.name = name;
  s.found += ", container " + name + " marked as finished by this creation";
  if (!stored) {
    s.done = "creation had finished; the container is left as it is";
    return s;
  }
  const bool running = c.status == "Running";
  if (stored->name != name && own_name(name, t.id)) {
    SetTenantName(t.id, name);
    s.done += "stored name " + name + "; ";
  }
  if (stored->status == "uninitialized") {
    SetTenantStatus(t.id, running ? "running" : "stopped");
    s.done += "stored status set; ";
  }
  if (running && stored->ip4_address.empty()) SetTenantAddress(t.id, c.IP4Address());
  // A store copied before the creation gave the tenant its key holds none of
  // it: the tenant gets a new one. The key file first, then the store: a
  // settlement ended between the two leaves the tenant without a stored key,
  // so the next one gives it a key again; stored first, the tenant would keep
  // a key its file does not hold.
  // The key is named after the tenant, as a new key given later is: the
  // serial the container reports only encrypts the key file, and its root may
  // set it to anything.
  if (running && stored->api_key_name.empty()) {
    const std::string serial = lxc->SerialNumber(name);
    if (serial.empty()) throw NewError("the container reports no serial to encrypt its key file under");
    const std::string key = Util::RandomString();
    lxc->PushAPIKeyToTenant(name, serial, key);
    TenantApiKeyDel(t.id);
    TenantApiKeyAdd(t.id, "tenant-" + t.id, key, kRoleSystemOwner);
    s.done += "API key given; ";
  }
  GenerateVirtualHost(t.id);
  apache->Apply();
  ApplyFirewall();
  s.done += "creation had finished: tenant kept, site and firewall rebuilt";
  return s;
}

}  // namespace

settled undo_creation(const TenantTask& t, settled& s) {
  std::optional<Tenant> stored = GetTenant(t.id);
  const std::string name = stored ? stored->name : t.name;
  std::set<std::string> names = lxd_names();
  s = settled{name, stored_text(stored) + ", " + container_text(names, name), ""};
  if (std::optional<LxdInstance> c = finished_for(t.id)) return keep_creation(t, stored, *c, s);
  // A container LXD held before the creation began, and what goes with its
  // name, are not the creation's to remove.
  if (t.container_held) s.found += " held before the creation";
  if (own_name(name, t.id) && !t.container_held) {
    apache->RemoveSite(name);
    if (names.contains(name)) lxc->Remove(name);
    remove_sip_domain(journal_user(t), "", t.id, name);
  }
  // The key only once its container is gone: a failure above keeps it.
  TenantApiKeyDel(t.id);
  DeleteTenantRows(t.id);
  apache->Apply();
  ApplyFirewall();
  s.done = "creation undone: site, container, SIP proxy rows, API key and stored tenant removed";
  return s;
}

}  // namespace vo::settlement
