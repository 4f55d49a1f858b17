// A fake host for the tenant operations: container adapter, web front,
// firewall and SIP proxy sharing one small model of what exists on the host
// (containers and their run state, enabled sites, firewall chains, SIP
// domains), with a journal of every call, each behind the kit's Faulty
// wrapper so that a test makes the Nth call of any operation fail. A seeded
// store, the sessions, console connections with recording links in the
// process-wide hub, and a private task queue.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture.h"
#include "host/apache.h"
#include "host/firewall.h"
#include "host/kamailio.h"
#include "host/lxc.h"
#include "kit/kit.h"
#include "kit/seeded_store.h"
#include "kit/tenant_fixture.h"
#include "server/hub.h"
#include "server/sessions.h"
#include "store/api_keys.h"
#include "store/settings.h"
#include "store/users.h"
#include "store/whitelists.h"
#include "tenants/tenant_operations.h"

namespace vo::testing {

using nlohmann::json;

// What exists on the fake host, and what was asked of it.
struct HostModel {
  std::mutex mutex;
  std::vector<std::string> calls;             // "lxc.Create acme", in order
  std::map<std::string, bool> containers;     // name -> running
  std::map<std::string, std::string> images;  // containers' images
  std::set<std::string> sip;                  // tenants with SIP domain rows
  // Where the SIP rows of a tenant route to, when not to kDefaultAddress.
  std::map<std::string, std::string> sip_addresses;
  // The SIP database refuses a domain row that another name's rows hold, as
  // the real one does; off where every container gets kDefaultAddress.
  bool sip_unique_addresses = false;
  std::string sip_domain = "host.example.test";  // the domain SIP rows are made under
  static constexpr const char* kDefaultAddress = "10.99.0.7";
  std::set<std::string> chains;                    // tenants with firewall rules after the last Apply
  std::map<std::string, std::string> serials;      // name -> serial (default "SN-" + name)
  std::map<std::string, std::string> pushed_keys;  // name -> key pushed into it
  struct Limits {
    double disk = 0, memory = 0, cpu = 0;
    bool operator==(const Limits&) const = default;
  };
  std::map<std::string, Limits> limits;                   // containers' limits
  std::map<std::string, std::set<std::string>> packages;  // name -> packages installed
  std::set<std::string> unreadable_packages;              // packages whose read fails in every container
  // What the containers' package tools answer, as their root may have left
  // them: "" as they should, "absent" (no package tool), "nonsense" (an
  // answer no tool gives), "refused" (reads answer, installs and removals fail).
  std::string package_tool;
  std::map<std::string, std::string> system_names;                      // name -> system name set inside
  std::map<std::string, std::map<std::string, std::string>> user_keys;  // name -> its "user." keys
  // The name the container's own setup (host name, hosts file, provisioning
  // host, proxy file) gives; a container missing here was never set up.
  std::map<std::string, std::string> inside;
  // Where Rename stops half way: "instance" (after stopping the container,
  // before renaming it), "sip" (renamed and started, SIP rows not yet); "" for
  // nowhere. It fails so once.
  std::string rename_fails;
  Error upgrade_error;  // what Upgrade raises
  bool local_auth = true;
  ExecResult exec_result;
  FakeFS* files = nullptr;  // where enabled sites appear as links

  void call(const std::string& op, const std::string& arg) {
    std::lock_guard guard(mutex);
    calls.push_back(op + " " + arg);
  }
  std::vector<std::string> journal() {
    std::lock_guard guard(mutex);
    return calls;
  }
  // Where the tenant's SIP rows route to; call with the mutex held.
  std::string sip_address(const std::string& name) const {
    auto it = sip_addresses.find(name);
    return it == sip_addresses.end() ? kDefaultAddress : it->second;
  }
  // Call with the mutex held.
  bool running(const std::string& name) const {
    auto it = containers.find(name);
    return it != containers.end() && it->second;
  }
  // "running", "stopped" or "absent".
  std::string state(const std::string& name) {
    std::lock_guard guard(mutex);
    auto it = containers.find(name);
    return it == containers.end() ? "absent" : it->second ? "running" : "stopped";
  }
  static std::string link(const std::string& name) { return "/etc/apache2/sites-enabled/container-" + name + ".conf"; }
  bool has_site(const std::string& name) { return files->files.count(link(name)) > 0; }
};

// The index of the first journal line that begins with `prefix`; -1 when none.
inline int position(const std::vector<std::string>& journal, const std::string& prefix) {
  for (size_t i = 0; i < journal.size(); ++i)
    if (journal[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
  return -1;
}

// How many journal lines begin with `prefix`.
inline int occurrences(const std::vector<std::string>& journal, const std::string& prefix) {
  return static_cast<int>(
      std::count_if(journal.begin(), journal.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// Each prefix's first line comes before the next prefix's first line.
inline void expect_in_order(const std::vector<std::string>& journal, const std::vector<std::string>& prefixes) {
  for (size_t i = 1; i < prefixes.size(); ++i)
    EXPECT_LT(position(journal, prefixes[i - 1]), position(journal, prefixes[i])) << prefixes[i];
}

class ModelLXC : public UnfakedLXC {
 public:
  explicit ModelLXC(HostModel& m) : m_(m) {}
  bool ValidImage(const std::string& image) override { return image == "pbx" || image == "pbx-old"; }
  void Create(const std::string& name, const std::string& image, double disk, double memory, double cpu) override {
    m_.call("lxc.Create", Format("%s %s %v %v %v", name, image, disk, memory, cpu));
    std::lock_guard g(m_.mutex);
    m_.containers[name] = false;
    m_.user_keys.erase(name);
    m_.inside[name] = name;
    m_.images[name] = image;
    m_.limits[name] = {disk, memory, cpu};
  }
  // Starts the container; its address once it runs.
  std::string Configure(const std::string& name, const std::string&) override {
    m_.call("lxc.Configure", name);
    std::lock_guard g(m_.mutex);
    m_.containers[name] = true;
    return HostModel::kDefaultAddress;
  }
  void UpdateProvisionHost(const std::string& name, const std::string& domain) override {
    m_.call("lxc.UpdateProvisionHost", name + " " + domain);
  }
  void Start(const std::string& name) override {
    m_.call("lxc.Start", name);
    std::lock_guard g(m_.mutex);
    if (!m_.containers.count(name)) throw NewError("exit status 1");
    m_.containers[name] = true;
  }
  void Stop(const std::string& name) override {
    m_.call("lxc.Stop", name);
    std::lock_guard g(m_.mutex);
    if (!m_.containers.count(name)) throw NewError("exit status 1");
    m_.containers[name] = false;
  }
  void Remove(const std::string& name) override {
    m_.call("lxc.Remove", name);
    std::lock_guard g(m_.mutex);
    m_.containers.erase(name);
    m_.user_keys.erase(name);
  }
  std::string IP4Address(const std::string& name) override {
    m_.call("lxc.IP4Address", name);
    std::lock_guard g(m_.mutex);
    auto it = m_.containers.find(name);
    return it != m_.containers.end() && it->second ? HostModel::kDefaultAddress : "";
  }
  std::string VersionNumber(const std::string& name) override {
    m_.call("lxc.VersionNumber", name);
    return "6.2.1";
  }
  int64_t Extensions(const std::string& name) override {
    m_.call("lxc.Extensions", name);
    return 12;
  }
  std::string SerialNumber(const std::string& name) override {
    m_.call("lxc.SerialNumber", name);
    std::lock_guard g(m_.mutex);
    auto it = m_.serials.find(name);
    return it == m_.serials.end() ? "SN-" + name : it->second;
  }
  void SetSystemName(const std::string& name, const std::string& system_name) override {
    m_.call("lxc.SetSystemName", name + " " + system_name);
    std::lock_guard g(m_.mutex);
    m_.system_names[name] = system_name;
  }
  void Upgrade(const std::string& name) override {
    m_.call("lxc.Upgrade", name);
    if (m_.upgrade_error) throw *m_.upgrade_error;
  }
  void InstallPackage(const std::string& name, const std::string& package) override {
    m_.call("lxc.InstallPackage", name + " " + package);
    std::lock_guard g(m_.mutex);
    if (!m_.running(name)) throw NewError("container %s is not running", name);
    if (m_.package_tool == "refused") throw NewError("E: Could not open lock file /var/lib/dpkg/lock");
    if (m_.package_tool == "absent") return;
    m_.packages[name].insert(package);
  }
  void RemovePackage(const std::string& name, const std::string& package) override {
    m_.call("lxc.RemovePackage", name + " " + package);
    std::lock_guard g(m_.mutex);
    if (!m_.running(name)) throw NewError("container %s is not running", name);
    if (m_.package_tool == "refused") throw NewError("E: Could not open lock file /var/lib/dpkg/lock");
    if (m_.package_tool == "absent") return;
    m_.packages[name].erase(package);
  }
  // A read: not in the journal. As LXD's exec, only in a running container.
  PackageRead ReadPackage(const std::string& name, const std::string& package) override {
    std::lock_guard g(m_.mutex);
    if (!m_.running(name)) return {PackageRead::State::kUnreadable, NewError("Instance is not running")};
    if (m_.unreadable_packages.contains(package))
      return {PackageRead::State::kUnreadable, NewError("package %s could not be read: rpmdb open failed", package)};
    if (m_.package_tool == "absent") return {PackageRead::State::kUnmanaged, std::nullopt};
    if (m_.package_tool == "nonsense")
      return {PackageRead::State::kUnreadable, NewError("package %s could not be read: dpkg 3", package)};
    auto it = m_.packages.find(name);
    const bool installed = it != m_.packages.end() && it->second.contains(package);
    return {installed ? PackageRead::State::kInstalled : PackageRead::State::kAbsent, std::nullopt};
  }
  bool IsRunning(const std::string& name) override {
    m_.call("lxc.IsRunning", name);
    std::lock_guard g(m_.mutex);
    auto it = m_.containers.find(name);
    if (it == m_.containers.end()) throw NewError("Instance not found");
    return it->second;
  }
  std::vector<LxdInstance> Instances() override {
    m_.call("lxc.Containers", "");
    std::lock_guard g(m_.mutex);
    std::vector<LxdInstance> list;
    for (const auto& [name, running] : m_.containers) {
      LxdInstance c;
      c.name = name;
      c.status = running ? "Running" : "Stopped";
      if (auto keys = m_.user_keys.find(name); keys != m_.user_keys.end()) {
        auto key = [&](const char* k) { return keys->second.contains(k) ? keys->second.at(k) : ""; };
        c.config.created_for = key(kCreatedForKey);
        c.config.task_under_way = key(kTaskUnderWayKey);
      }
      list.push_back(c);
    }
    return list;
  }
  // As the real adapter: container stopped, renamed, started (the SIP rows
  // are the tenant operation's).
  void Rename(const std::string& old_name, const std::string& new_name, const std::string&) override {
    m_.call("lxc.Rename", old_name + " " + new_name);
    std::lock_guard g(m_.mutex);
    if (!m_.containers.count(old_name)) throw NewError("Instance not found");
    m_.containers[old_name] = false;
    std::string fails = m_.rename_fails;
    m_.rename_fails.clear();  // once
    if (fails == "instance" || m_.containers.count(new_name)) throw NewError("Name \"%s\" already in use", new_name);
    auto move = [&](auto& map) {
      if (auto it = map.find(old_name); it != map.end()) {
        map[new_name] = it->second;
        map.erase(old_name);
      }
    };
    move(m_.containers);
    move(m_.images);
    move(m_.limits);
    move(m_.packages);
    move(m_.system_names);
    move(m_.serials);
    move(m_.user_keys);
    m_.containers[new_name] = true;
    // The setup inside still names the old one until its steps have run.
    m_.inside.erase(old_name);
    m_.inside[new_name] = old_name;
    if (fails == "sip") throw NewError("Rename: failed to update /etc/hosts: exit status 1");
    m_.inside[new_name] = new_name;
  }
  // Not a call of the model's list: the marks are evidence, not host steps.
  void SetUserKey(const std::string& name, const std::string& key, const std::string& value) override {
    std::lock_guard g(m_.mutex);
    if (!m_.containers.count(name)) throw NewError("Instance not found");
    if (value.empty()) {
      m_.user_keys[name].erase(key);
    } else {
      m_.user_keys[name][key] = value;
    }
  }
  void NameInside(const std::string& name, const std::string& former_name, const std::string& domain) override {
    m_.call("lxc.NameInside", name + " " + former_name + " " + domain);
    std::lock_guard g(m_.mutex);
    if (!m_.running(name)) throw NewError("container %s is not running", name);
    m_.inside[name] = name;
  }
  // The disk of a running container cannot be resized.
  void SetResourceLimit(const std::string& name, double disk, double memory, double cpu) override {
    m_.call("lxc.SetResourceLimit", Format("%s %v %v %v", name, disk, memory, cpu));
    std::lock_guard g(m_.mutex);
    auto it = m_.limits.find(name);
    if (it == m_.limits.end()) throw NewError("Instance not found");
    if (m_.running(name) && it->second.disk != disk) throw NewError("disk of running container %s", name);
    it->second = {disk, memory, cpu};
  }
  void PushAPIKeyToTenant(const std::string& name, const std::string& key_name, const std::string& key) override {
    m_.call("lxc.PushAPIKeyToTenant", name + " " + key_name);
    if (key_name.empty()) throw NewError("no key name");
    std::lock_guard g(m_.mutex);
    m_.pushed_keys[name] = key;
  }
  bool TenantHasLocalAuth(const std::string& name) override {
    m_.call("lxc.TenantHasLocalAuth", name);
    return m_.local_auth;
  }
  ExecResult ExecCommand(const std::string& name, const std::vector<std::string>& command) override {
    m_.call("lxc.ExecCommand", name + " " + command.at(0));
    return m_.exec_result;
  }
  int64_t PhysicalDiskspace() override { return 1000LL * 1024 * 1024 * 1024; }

 private:
  HostModel& m_;
};

class ModelApache : public UnfakedApache {
 public:
  explicit ModelApache(HostModel& m) : m_(m) {}
  void Apply() override { m_.call("apache.Apply", ""); }
  void EnableSite(const std::string& name) override {
    m_.call("apache.EnableSite", name);
    m_.files->files[HostModel::link(name)] = FakeFS::File{"->", 0777};
  }
  void GenerateVirtualHost(const VirtualHost& site) override {
    m_.call("apache.GenerateVirtualHost", site.name);
    if (!site.text) {
      m_.files->files.erase(HostModel::link(site.name));
      return;
    }
    m_.files->files[HostModel::link(site.name)] = FakeFS::File{"->", 0777};
  }
  void RemoveSite(const std::string& name) override {
    m_.call("apache.RemoveSite", name);
    m_.files->files.erase(HostModel::link(name));
  }
  // A read: not in the journal.
  bool HasSite(const std::string& name) override { return m_.has_site(name); }

 private:
  HostModel& m_;
};

class ModelFirewall : public UnfakedFirewall {
 public:
  explicit ModelFirewall(HostModel& m) : m_(m) {}
  void Apply(const FirewallRules&) override {
    m_.call("firewall.Apply", "");
    std::set<std::string> chains;
    for (const tenant_forwarding& f : TenantForwardings()) chains.insert(f.name);
    std::lock_guard g(m_.mutex);
    m_.chains = chains;
  }
  std::vector<IfaceInfo> GetInterfaces() override { return {}; }

 private:
  HostModel& m_;
};

class ModelKamailio : public UnfakedKamailio {
 public:
  explicit ModelKamailio(HostModel& m) : m_(m) {}
  void ApplyDID(bool, const DialPlan&) override { m_.call("kamailio.ApplyDID", ""); }
  void CreateDomain(const std::string& name, const std::string&, const std::string& address) override {
    m_.call("kamailio.CreateDomain", name);
    make(name, address);
  }
  KamailioDomain GetDomain(const std::string& name) override {
    m_.call("kamailio.GetDomain", name);
    std::lock_guard g(m_.mutex);
    if (!m_.sip.count(name)) return {"", KamailioNotConfiguredError(name)};
    return {m_.sip_domain, std::nullopt};
  }
  // A read: not in the journal.
  std::map<std::string, KamailioRows> GetRows(const std::vector<std::string>& names) override {
    std::lock_guard g(m_.mutex);
    std::map<std::string, KamailioRows> found;
    for (const std::string& name : names) {
      if (!m_.sip.count(name)) continue;
      std::string address = m_.sip_address(name);
      found[name] = {m_.sip_domain, {name, name + "." + m_.sip_domain, address}, {"sip:" + address + ":5060"}};
    }
    return found;
  }
  // A read: not in the journal.
  std::vector<std::string> NamesOnAddress(const std::string& address) override {
    std::lock_guard g(m_.mutex);
    std::vector<std::string> names;
    for (const auto& [name, at] : m_.sip_addresses)
      if (at == address && m_.sip.count(name)) names.push_back(name);
    return names;
  }
  void RenameDomain(const std::string& old_name, const std::string& new_name, const std::string&) override {
    m_.call("kamailio.RenameDomain", old_name + " " + new_name);
    std::lock_guard g(m_.mutex);
    if (!m_.sip.erase(old_name)) throw KamailioNotConfiguredError(old_name);
    m_.sip.insert(new_name);
    if (auto it = m_.sip_addresses.find(old_name); it != m_.sip_addresses.end()) {
      m_.sip_addresses[new_name] = it->second;
      m_.sip_addresses.erase(old_name);
    }
  }
  Error RemoveDomain(const std::string& name) override {
    m_.call("kamailio.RemoveDomain", name);
    if (!remove(name)) return KamailioNotConfiguredError(name);
    return std::nullopt;
  }
  // The forms without reload: the model keeps no running proxy apart from
  // its rows, and the reload is no call of the journal (tests count it
  // through the Faulty wrapper).
  void CreateDomainRows(const std::string& name, const std::string&, const std::string& address) override {
    m_.call("kamailio.CreateDomainRows", name);
    make(name, address);
  }
  Error RemoveDomainRows(const std::string& name) override {
    m_.call("kamailio.RemoveDomainRows", name);
    if (!remove(name)) return KamailioNotConfiguredError(name);
    return std::nullopt;
  }
  void ReloadRows() override {}
  // A read: not in the journal.
  std::vector<std::string> TenantNames() override {
    std::lock_guard g(m_.mutex);
    return {m_.sip.begin(), m_.sip.end()};
  }

 private:
  // With sip_unique_addresses, as the database's unique domain: rows of
  // another name on the address refuse the new ones.
  void make(const std::string& name, const std::string& address) {
    std::lock_guard g(m_.mutex);
    for (const auto& [other, at] : m_.sip_addresses) {
      if (m_.sip_unique_addresses && other != name && at == address && m_.sip.count(other)) {
        throw NewError("Duplicate entry '%s' for key 'domain_idx'", address);
      }
    }
    m_.sip.insert(name);
    m_.sip_addresses[name] = address;
  }
  bool remove(const std::string& name) {
    std::lock_guard g(m_.mutex);
    if (!m_.sip.erase(name)) return false;
    m_.sip_addresses.erase(name);
    return true;
  }

  HostModel& m_;
};

class PushRecorder : public ClientLink {
 public:
  void Send(std::string text, std::string) override {
    std::lock_guard lock(mutex);
    sent.push_back(json::parse(text));
    raw.push_back(std::move(text));
    arrived.notify_all();
  }
  void Close() override {}
  std::vector<json> messages() {
    std::lock_guard lock(mutex);
    return sent;
  }
  // Waits (at most 10 s) until a message satisfies `match`; returns it, or null.
  template <class F>
  json wait_for(F match) {
    std::unique_lock lock(mutex);
    json found;
    arrived.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const json& m : sent)
        if (match(m)) {
          found = m;
          return true;
        }
      return false;
    });
    return found;
  }

  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<json> sent;
  std::vector<std::string> raw;  // the texts as sent, members in their order
};

// One console connection of a user in the hub.
struct TenantConsole {
  std::shared_ptr<PushRecorder> link;
  std::shared_ptr<Client> client;

  // The frame's reply (the first message with its message identifier).
  json send(json frame) {
    static std::atomic<int64_t> next{1000};
    int64_t id = next++;
    frame["message_id"] = id;
    hub().handle_frame(client, frame.dump());
    return link->wait_for([&](const json& m) { return m.contains("message_id") && m["message_id"] == id; });
  }
  // The event pushes, in order of arrival, as "event" texts.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const json& m : link->messages())
      if (m.contains("event")) out.push_back(m["event"]);
    return out;
  }
  json completion(int64_t task_id) {
    return link->wait_for(
        [&](const json& m) { return m.value("status", "") == "completed" && m["task_id"] == task_id; });
  }
  // The first push of `event` (waiting for it as wait_for does); null when none came.
  json pushed(const std::string& event) {
    return link->wait_for([&](const json& m) { return m.value("event", "") == event; });
  }
};

// A host operation that a test makes fail: `name` labels the step, and the
// planned failure's reason is "<name> failed".
struct FailingStep {
  std::string name;
  std::function<void()> fail;  // plans the failure
  std::string reason() const { return name + " failed"; }
};

// The step that makes the nth call of `op` after `fail` ran fail.
template <class Interface, class Op>
FailingStep failing(Faulty<Interface>& adapter, Op op, const std::string& name, int nth = 1) {
  FailingStep step{name, nullptr};
  step.fail = [&adapter, op, nth, reason = step.reason()] { FailNth(adapter, op, nth, reason); };
  return step;
}

class TenantTest : public SeededStore {
 protected:
  void SetUp() override {
    SeededStore::SetUp();
    model.files = &fake_fs;
    swaps_.emplace_back(std::make_shared<ScopedSwap<LXC*>>(lxc, &faulty_lxc));
    swaps_.emplace_back(std::make_shared<ScopedSwap<Apache*>>(apache, &faulty_apache));
    swaps_.emplace_back(std::make_shared<ScopedSwap<Firewall*>>(firewall, &faulty_firewall));
    swaps_.emplace_back(std::make_shared<ScopedSwap<Kamailio*>>(kamailio, &faulty_kamailio));
    swaps_.emplace_back(std::make_shared<ScopedSwap<System*>>(host_system, &system));
    swaps_.emplace_back(std::make_shared<ScopedSwap<ClientSessions*>>(client_sessions));
    InstallSessions();
    SetSetting("interface", "eth0");
    admin_id = UserWithUsername("admin")->id;
    reseller_id = add_user("res1", kRoleReseller);
    other_reseller_id = add_user("res2", kRoleReseller);
    admin = connect(admin_id);
    reseller = connect(reseller_id);
    other = connect(other_reseller_id);
  }
  void TearDown() override {
    queue.reset();  // waits for nothing: every test waits for its tasks
    for (auto& c : consoles_) hub().close(c);
    while (!swaps_.empty()) swaps_.pop_back();  // the last installed goes first
    SeededStore::TearDown();
  }

  std::string add_user(const std::string& name, Role role) {
    User u;
    u.role = role;
    u.username = name;
    u.displayname = name + " Ltd";
    u.company_name = name + " Company";
    return CreateUser(u, "Secret-password-1");
  }

  // A connection logged in as the user ("" for nobody).
  TenantConsole connect(const std::string& user_id, const std::string& address = "192.0.2.50") {
    TenantConsole c;
    c.link = std::make_shared<PushRecorder>();
    c.client = std::make_shared<Client>("t" + std::to_string(consoles_.size()), address, c.link);
    if (!user_id.empty()) {
      std::string sid;
      db->begin([&](Tx& tx) {
        Session s;
        s.id = sid = make_session_id(tx);
        s.user_id = user_id;
        s.created = s.accessed = session_now();
        put_session(tx, s);
      });
      std::unique_lock lock(c.client->mutex);
      c.client->session_id = sid;
    }
    hub().add_client(c.client);
    consoles_.push_back(c.client);
    return c;
  }

  // A minimal creation request of a System Owner.
  CreateTenantParams request(const std::string& name) {
    CreateTenantParams p;
    p.requester = *GetUser(admin_id);
    p.remote_address = "192.0.2.50";
    p.name = name;
    p.image = "pbx";
    p.diskspace = 10;
    p.memory = 1;
    p.cpu = 1;
    return p;
  }

  // Starts the task and waits until it has ended.
  std::optional<TaskState> run(const std::shared_ptr<Task>& task) {
    task->Start();
    return queue->Wait(task->ID(), std::chrono::seconds(20));
  }

  // Creates a tenant through the operation; returns its identifier.
  std::string create(const std::string& name, const std::string& owner = "") {
    CreateTenantParams p = request(name);
    p.owner = owner;
    CreatedTenant made = operations->CreateTenant(p);
    EXPECT_EQ(run(made.task), TaskState::Completed);
    return made.id;
  }

  // An update by the System Owner that leaves the stored tenant as it is;
  // a test changes what it updates.
  UpdateTenantParams unchanged_update(const std::string& id) {
    Tenant t = *GetTenant(id);
    UpdateTenantParams p;
    p.id = id;
    p.requester = *GetUser(admin_id);
    p.remote_address = "192.0.2.60";
    p.owner = t.reseller_id;
    p.resource_plan = t.resource_plan_id;
    p.name = t.name;
    p.system_name = t.system_name;
    p.diskspace = t.diskspace;
    p.memory = t.memory;
    p.cpu = t.cpu;
    p.company_name = t.company_name;
    p.contact_name = t.contact_name;
    p.phone = t.phone_number;
    p.address = t.contact_address;
    p.email = t.email_address;
    p.notes = t.notes;
    for (const auto& [key, app] : t.apps)
      if (app.active) p.apps[key] = app.max;
    return p;
  }

  bool key_named(const std::string& name) {
    for (const ApiKey& k : ListApiKeys())
      if (k.name == name) return true;
    return false;
  }

  // Runs the task, which fails with `reason`: its status and the "error" push
  // `watcher` receives give it.
  void expect_fails(const std::shared_ptr<Task>& task, TenantConsole& watcher, const std::string& reason) {
    ASSERT_EQ(run(task), TaskState::Failed);
    EXPECT_EQ(queue->Status(task->ID()).second, reason);
    EXPECT_EQ(watcher.pushed("error")["data"], (json{{"task_id", task->ID()}, {"reason", reason}}));
  }

  // The JSON log's records of `event` so far.
  std::vector<ordered_json> logged(const std::string& event) {
    std::vector<ordered_json> found;
    for (const ordered_json& r : records.records())
      if (r.value("event", "") == event) found.push_back(r);
    return found;
  }

  // The record of a configuration change the admin made from `host`: the
  // common members, then `rest`, in the order written; "time" is the one
  // `logged` has.
  static ordered_json change_record(const ordered_json& logged, const std::string& event, const std::string& host,
                                    const ordered_json& rest) {
    ordered_json r = {{"time", logged.value("time", ordered_json())},
                      {"level", "INFO"},
                      {"msg", ""},
                      {"category", "CONFIGURATION"},
                      {"event", event},
                      {"user", "admin"},
                      {"host", host}};
    for (const auto& [key, value] : rest.items()) r[key] = value;
    return r;
  }

  // The tenant is on the host: its container running, its SIP rows, its
  // firewall rules and its site.
  void expect_on_host(const std::string& name) {
    EXPECT_EQ(model.state(name), "running") << name;
    std::lock_guard g(model.mutex);
    EXPECT_TRUE(model.sip.count(name)) << "SIP rows of " << name;
    EXPECT_TRUE(model.chains.count(name)) << "firewall chain of " << name;
    EXPECT_TRUE(model.has_site(name)) << "site of " << name;
    // A container the model made or renamed is set up for its own name.
    if (auto it = model.inside.find(name); it != model.inside.end()) {
      EXPECT_EQ(it->second, name) << "inside";
    }
  }

  // Nothing of the tenant is left anywhere.
  void expect_no_trace_of(const std::string& name) {
    EXPECT_FALSE(TenantWithName(name)) << name;
    std::lock_guard g(model.mutex);
    EXPECT_FALSE(model.containers.count(name)) << "container " << name;
    EXPECT_FALSE(model.sip.count(name)) << "SIP rows of " << name;
    EXPECT_FALSE(model.chains.count(name)) << "firewall chain of " << name;
    EXPECT_FALSE(model.files->files.count(HostModel::link(name))) << "site of " << name;
    for (const ApiKey& k : ListApiKeys()) EXPECT_NE(k.name, "SN-" + name);
  }

  HostModel model;
  ModelLXC model_lxc{model};
  ModelApache model_apache{model};
  ModelFirewall model_firewall{model};
  ModelKamailio model_kamailio{model};
  Faulty<LXC> faulty_lxc{&model_lxc};
  Faulty<Apache> faulty_apache{&model_apache};
  Faulty<Firewall> faulty_firewall{&model_firewall};
  Faulty<Kamailio> faulty_kamailio{&model_kamailio};
  FakeSystem system;
  std::unique_ptr<Tasks> queue =
      std::make_unique<Tasks>(hub_task_notifier(hub()), [] { return std::chrono::steady_clock::now(); });
  std::unique_ptr<TenantOperations> operations = std::make_unique<TenantOperations>(*queue);
  std::string admin_id, reseller_id, other_reseller_id;
  TenantConsole admin, reseller, other;
  Capture records{true};

 private:
  std::vector<std::shared_ptr<void>> swaps_;
  std::vector<std::shared_ptr<Client>> consoles_;
};

}  // namespace vo::testing
