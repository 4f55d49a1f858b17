#include "console/confirmations.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console/access.h"
#include "console/tenant_request.h"
#include "core/log.h"
#include "core/text.h"
#include "core/util.h"
#include "host/apache.h"
#include "host/firewall.h"
#include "server/request_members.h"
#include "store/resource_plans.h"
#include "store/resources.h"
#include "store/whitelists.h"
#include "tenants/configure.h"
#include "tenants/firewall.h"
#include "tenants/host_capacity.h"

namespace vo {
namespace {

using HostWhitelist = std::vector<HostWhitelistEntry>;

struct Pending {
  HostWhitelist list;   // the change's new host whitelist
  uint64_t number = 0;  // changes are numbered 1, 2, 3, ... in the order their lists were written
  std::chrono::steady_clock::time_point revert_at;
  bool stopped = false;
  std::condition_variable timer;
};

struct State {
  // Serialises every write of the host whitelist and its Apache files.
  std::mutex writer;
  // The innermost lock: the pending changes and the lists below.
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Pending>> pending;
  std::optional<HostWhitelist> confirmed;  // what a revert restores
  // The change whose list `confirmed` is (0: the list the first change found),
  // the change whose list was written last (by the change itself, a revert or
  // a confirmation), and the number of the last change.
  uint64_t confirmed_number = 0;
  uint64_t live_number = 0;
  uint64_t changes = 0;
  std::chrono::milliseconds delay = kConfirmationDelay;
  // The running timer and confirmation threads (tests wait for them).
  int threads = 0;
  std::condition_variable idle;
};

State& state() {
  static auto* s = new State();
  return *s;
}

// The host whitelist and the Apache files made from it, for a list that was
// checked when its change was requested: putting it back is no new request.
void write_host_whitelist(const HostWhitelist& list) {
  RestoreHostWhitelist(list);
  GenerateHostWhitelist();
  GenerateVirtualHosts();
  apache->Apply();
}

// Runs `body` on a thread of its own that catches and logs everything.
template <class F>
void start_thread(const char* what, F body) {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    ++s.threads;
  }
  std::thread([what, body = std::move(body)]() mutable {
    if (Error e = AsError(body)) log::DebugAlways("Error in settings %s: %v", what, *e);
    State& st = state();
    std::lock_guard lock(st.mutex);
    if (--st.threads == 0) st.idle.notify_all();
  }).detach();
}

void revert_after_delay(const std::string& token, std::shared_ptr<Pending> pending) {
  State& s = state();
  {
    std::unique_lock lock(s.mutex);
    if (pending->timer.wait_until(lock, pending->revert_at, [&] { return pending->stopped; })) return;
  }
  std::lock_guard writing(s.writer);
  HostWhitelist restore;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.pending.find(token);
    if (it == s.pending.end() || it->second != pending) return;  // confirmed meanwhile
    s.pending.erase(it);
    restore = s.confirmed.value_or(HostWhitelist{});
    s.live_number = s.confirmed_number;
  }
  log::Debug("settings change not confirmed in time: reverting the host whitelist");
  write_host_whitelist(restore);
}

// Confirmations run on threads of their own, so two of them may run in either
// order: only the newest confirmed change's list is kept, and it is written
// again only when a revert (or an older change's confirmation after one) has
// replaced it. A newer change's list stays; its revert restores this one.
void confirm(const Request& request, const Pending& change) {
  State& s = state();
  Error failed = AsError([&] {
    std::lock_guard writing(s.writer);
    {
      std::lock_guard lock(s.mutex);
      if (change.number <= s.confirmed_number) return;  // a newer change was confirmed already
      s.confirmed = change.list;
      s.confirmed_number = change.number;
      if (s.live_number >= change.number) return;
      s.live_number = change.number;
    }
    write_host_whitelist(change.list);
  });
  if (failed) {
    request.ReplyWithError(failed);
    throw *failed;
  }
  json plans;  // null when no plan is stored
  for (size_t n = ListResourcePlans().size(); n > 0; --n) plans.push_back(json::object());
  request.ReplyWithData(plans);
}

SettingsValues decode_settings(const json& message) {
  json settings = member_object(message, "settings");
  SettingsValues values;
  values.cpu_overprovision = member_number(settings, "cpu_overprovision");
  values.memory_overprovision = member_number(settings, "memory_overprovision");
  values.interface = member_text(settings, "interface");
  values.pbx_image = TrimSpace(member_text(settings, "pbx_image"));
  return values;
}

HostWhitelist decode_whitelist(const json& message) {
  HostWhitelist list;
  for (const json& e : member_array(message, "whitelist")) {
    if (!e.is_object() && !e.is_null())
      throw NewError("json: cannot unmarshal %s into member \"whitelist\" of type object", e.type_name());
    HostWhitelistEntry entry;
    entry.id = member_integer(e, "id");
    entry.description = member_text(e, "description");
    entry.address = member_text(e, "address");
    entry.ssh = member_bool(e, "ssh");
    entry.web = member_bool(e, "web");
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace

void ActionUpdateSettings(Request& request) {
  if (!PermittedUser(request, PermChangeSettings)) return;
  json message = request.parse_message();
  SettingsValues values = decode_settings(message);
  HostWhitelist list = decode_whitelist(message);
  // A refused list refuses the whole request before any setting is written.
  validate_host_whitelist(list);

  // A failed rebuild (here or in a tenant task) is made again by the next
  // change, even when its interface is the stored one.
  if (UpdateSettings(values, ReadHostProcessorsAndMemory) || firewall_stale) RebuildFirewall();

  State& s = state();
  std::lock_guard writing(s.writer);
  HostWhitelist old = ListHostWhitelist();
  SetHostWhitelist(list);
  if (Error e = AsError([] {
        GenerateHostWhitelist();
        GenerateVirtualHosts();
        apache->Apply();
      })) {
    // The lock-out guard must not be lost exactly when something failed.
    if (Error back = AsError([&] { write_host_whitelist(old); }))
      log::DebugAlways("Error putting the host whitelist back: %v", *back);
    throw *e;
  }

  std::string token;
  auto pending = std::make_shared<Pending>();
  pending->list = std::move(list);
  {
    std::lock_guard lock(s.mutex);
    if (!s.confirmed) s.confirmed = old;
    pending->number = ++s.changes;
    pending->revert_at = std::chrono::steady_clock::now() + s.delay;
    s.live_number = pending->number;
    do {
      token = Util::CreateUUID();
    } while (s.pending.contains(token));
    s.pending[token] = pending;
    log::Debug("settings change pending confirmation");
    request.Reply(ordered_json{{"event", "confirm-changes"}, {"token", token}});
  }
  start_thread("revert", [token, pending] { revert_after_delay(token, pending); });
}

void ActionConfirmChanges(Request& request) {
  std::string token = member_text(request.parse_message(), "token");
  State& s = state();
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.pending.find(token);
    if (it == s.pending.end()) {
      log::Debug("settings confirmation for a change that is not pending");
      throw NewError("Request timed out, changes have been reverted");
    }
    pending = it->second;
    s.pending.erase(it);
    pending->stopped = true;
    pending->timer.notify_all();
  }
  log::Debug("settings change confirmed");
  // The request outlives this call: the thread holds its own copy.
  start_thread("confirmation", [copy = request, pending] { confirm(copy, *pending); });
}

void RegisterConfirmationActions() {
  RegisterConsoleAction("update-settings", ActionUpdateSettings);
  RegisterConsoleAction("confirm-changes", ActionConfirmChanges);
}

void SetConfirmationDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state().mutex);
  state().delay = delay;
}

void WaitForConfirmationThreads() {
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.idle.wait(lock, [&] { return s.threads == 0; });
}

void ForgetConfirmations() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  for (auto& [token, p] : s.pending) {
    p->stopped = true;
    p->timer.notify_all();
  }
  s.pending.clear();
  s.confirmed.reset();
  s.confirmed_number = s.live_number = s.changes = 0;
  firewall_stale = false;
}

}  // namespace vo
