/*
 * Gives a tenant a System Owner API key named "tenant-<id>" when the store marks it due: the key
 * is stored, pushed into the container encrypted under its serial, and the due mark cleared. A
 * failed push deletes the key again, and the mark stays until a later call succeeds.
 */
#include "tenants/tenant_keys.h"

#include <algorithm>
#include <vector>

#include "auth/api_keys.h"
#include "core/log.h"
#include "core/util.h"
#include "host/lxc.h"
#include "store/api_keys.h"
#include "store/tenants.h"
#include "store/users.h"
#include "tenants/recovery.h"
#include "tenants/report.h"

namespace vo {
namespace {

using tenant_report::audit;

void give_key(const std::string& id) {
  std::string name = GetTenantName(id);
  std::string key_name = "tenant-" + id;
  Error failed = AsError([&] {
    // A tenant with no stored name ends here with no push and no record.
    if (name.empty()) return;
    std::string serial = lxc->SerialNumber(name);
    if (serial.empty()) throw NewError("the container reports no serial to encrypt its key file under");
    std::string key = Util::RandomString();
    if (!ReplaceTenantApiKey(id, key_name, key, kRoleSystemOwner)) return;
    try {
      lxc->PushAPIKeyToTenant(name, serial, key);
    } catch (...) {
      // Removing the key keeps a stored key from outliving a push that did not arrive.
      TenantApiKeyDel(id);
      throw;
    }
    ClearTenantApiKeyDue(id);
    log::Info(audit("SECURITY", "tenant-api-key-given", User{}, "", id, name, {{"key_name", key_name}}));
  });
  if (failed)
    log::Warn(audit("SECURITY", "tenant-api-key-failed", User{}, "", id, name, {{"error", failed->message()}}));
}

}  // namespace

void GiveDueTenantApiKeys() noexcept {
  std::vector<std::string> due;
  RecordedTenants recorded;
  Error e = AsError([&] {
    due = TenantsDueApiKey();
    // The recorded tenants are read only when some tenant is due.
    if (!due.empty()) recorded = ListRecordedTenants();
  });
  if (e) {
    log::Debug("Error listing the tenants due an API key: %v", *e);
    return;
  }
  // A due tenant in the recorded list gets no key from this pass.
  for (const std::string& id : due)
    if (!recorded.ids.contains(id)) give_key(id);
}

void GiveTenantApiKeyIfDue(const std::string& id) noexcept {
  std::vector<std::string> due;
  Error e = AsError([&] { due = TenantsDueApiKey(); });
  if (e) {
    log::Debug("Error listing the tenants due an API key: %v", *e);
    return;
  }
  if (std::find(due.begin(), due.end(), id) != due.end()) give_key(id);
}

}  // namespace vo
