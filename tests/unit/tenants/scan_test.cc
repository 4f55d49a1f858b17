// The container scan against a fake LXD (what it reports per container) and
// the fake host of the tenant operations (sites, SIP rows, firewall chains).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "core/text.h"
#include "store/api_keys.h"
#include "store/app_table.h"
#include "store/did_routes.h"
#include "store/tenant_apps.h"
#include "store/tenant_tasks.h"
#include "tenants/scan.h"
#include "tenants/scan_host.h"
#include "tenants/tenant_host.h"

namespace vo::testing {
namespace {

// The tenant operations' SIP proxy model, with the look-up of a tenant's domain.
class DomainKamailio : public KamailioWrapper {
 public:
  // Keeps a reference to the fixture's host model, so the model must outlive this wrapper; every
  // call it does not override goes through KamailioWrapper to the wrapped target.
  DomainKamailio(Kamailio* target, HostModel& m) : KamailioWrapper(target), m_(m) {}
  // Reads the model's set of names that have SIP rows, under the model's mutex; a name with no
  // rows gets an empty domain and KamailioNotConfiguredError, and any other name gets the same
  // fixed domain, whatever its rows say.
  KamailioDomain GetDomain(const std::string& name) override {
    std::lock_guard g(m_.mutex);
    if (!m_.sip.count(name)) return {"", KamailioNotConfiguredError(name)};
    return {"pbx.example.net", std::nullopt};
  }
  void CreateDomain(const std::string& name, const std::string& domain, const std::string& address) override {
    // The entry is recorded before the call is forwarded, so an attempt the wrapped proxy refuses
    // is listed too, as "name domain address".
    created.push_back(name + " " + domain + " " + address);
    KamailioWrapper::CreateDomain(name, domain, address);
  }
  // The heal's writes without reload, recorded as the creations they stand for.
  void CreateDomainRows(const std::string& name, const std::string& domain, const std::string& address) override {
    // Same entry format as CreateDomain, so a test compares one list whichever of the two writes
    // the scan used.
    created.push_back(name + " " + domain + " " + address);
    KamailioWrapper::CreateDomainRows(name, domain, address);
  }
  // How many rows had been made when each reload without rows of its own came.
  void ReloadRows() override {
    // Records how many creations had been recorded when the reload came: twelve rows made and then
    // one reload leaves reloads == {12}, and the address test checks reloads.back() ==
    // created.size().
    reloads.push_back(created.size());
    KamailioWrapper::ReloadRows();
  }
  // Entries in call order; tests clear both lists themselves between cases, since nothing here
  // resets them.
  std::vector<std::string> created;
  std::vector<size_t> reloads;

 private:
  HostModel& m_;
};

class Scan : public TenantTest {
 protected:
  // The base fixture is set up first, so the model and the faulty wrappers exist before the swaps
  // point the global lxc and kamailio at this fixture's fakes.
  void SetUp() override {
    TenantTest::SetUp();
    // The same text GetDomain answers with, so rows that still exist read as being under this
    // domain.
    model.sip_domain = "pbx.example.net";
    // The scan sees LXD through faulty_reporting, which wraps reporting, so a failure set with
    // FailNth on faulty_reporting comes before the fake answers.
    lxc_swap_ = std::make_unique<ScopedSwap<LXC*>>(lxc, &faulty_reporting);
    // Calls reach domains first, which records them and then goes on to faulty_kamailio, so both
    // recording and injected failures apply to every proxy call.
    kamailio_swap_ = std::make_unique<ScopedSwap<Kamailio*>>(kamailio, &domains);
  }
  void TearDown() override {
    // The swaps are undone in the reverse order of SetUp, before the base teardown, so the globals
    // point back at their earlier targets before the base cleanup runs.
    kamailio_swap_.reset();
    lxc_swap_.reset();
    TenantTest::TearDown();
  }

  // A running tenant stored exactly as LXD reports it (so a scan finds
  // nothing to change), with a site, SIP rows and its own API key.
  std::string stored(const std::string& name, const std::string& owner = "", Reported r = {}) {
    // The tenant gets the defaults of Reported unless r is given, so a scan against report(name)
    // with the same r finds every fact equal.
    std::string id = add_tenant(name, owner, r.address);
    // Stored lowercased, as a scan stores it: a reported "Frozen" is expected to read back as
    // "frozen".
    SetTenantStatus(id, lowercase(r.status));
    SetTenantSystemName(id, r.system_name);
    SetTenantSerial(id, r.serial);
    SetTenantVersion(id, r.version);
    SetTenantExtensions(id, r.extensions);
    // The key is named "key-" plus the tenant name, so the lost-tenant tests can check with
    // key_named whether it was removed.
    AddTenantApiKey(id, "key-" + name, "key-text-" + name, kRoleSystemOwner);
    // A link file for the tenant's site, which the host model checks to tell whether the site
    // exists.
    fake_fs.files[HostModel::link(name)] = FakeFS::File{"->", 0777};
    // The SIP rows are made under the model's mutex, the same lock GetDomain takes, and route to
    // the stored address, so the heal finds them whole.
    std::lock_guard g(model.mutex);
    model.sip.insert(name);
    model.sip_addresses[name] = r.address;
    return id;
  }
  void report(const std::string& name, Reported r = {}) {
    // Replaces whatever was reported for the name before; a missing r reports the defaults, which
    // match what stored() writes.
    std::lock_guard g(reporting.mutex);
    reporting.lxd[name] = r;
  }
  static std::string lowercase(std::string s) {
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  }
  int calls(const std::string& line) {
    // Counts journal lines equal to the whole of line, so "apache.Apply " with its trailing space
    // does not match "apache.Apply x" or similar longer lines.
    std::vector<std::string> j = model.journal();
    return static_cast<int>(std::count(j.begin(), j.end(), line));
  }
  void forget() {
    // Clearing the model's call record makes the next calls() and journal() count only what comes
    // after it.
    std::lock_guard g(model.mutex);
    model.calls.clear();
  }
  // The pushes of one event a console received.
  static std::vector<json> pushes(TenantConsole& c, const std::string& event) {
    // Keeps the "data" of each message whose "event" matches, in the order received; a message
    // without "event" reads as "" and is skipped.
    std::vector<json> out;
    for (const json& m : c.link->messages())
      if (m.value("event", "") == event) out.push_back(m["data"]);
    return out;
  }

  // The plain fake, which holds the reported containers and counts reads; tests lock its mutex
  // whenever they change lxd.
  ReportingLXC reporting;
  // Declared after reporting, so the pointer it wraps is to an object already built.
  Faulty<LXC> faulty_reporting{&reporting};
  // Wraps the faulty proxy, so every proxy call passes through this recorder before any injected
  // failure.
  DomainKamailio domains{&faulty_kamailio, model};

 private:
  // Held by pointer so the swaps can be made in SetUp, after the base setup, and dropped in
  // TearDown, before the base teardown.
  std::unique_ptr<ScopedSwap<LXC*>> lxc_swap_;
  std::unique_ptr<ScopedSwap<Kamailio*>> kamailio_swap_;
};

TEST_F(Scan, ATenantAsLXDReportsItChangesNothingAndTellsNobody) {
  // Stored and reported with the same defaults: the scan finds no difference, so no push, and no
  // site or firewall reload.
  stored("acme", reseller_id);
  report("acme");
  scan_containers();
  EXPECT_TRUE(admin.events().empty());
  EXPECT_TRUE(reseller.events().empty());
  EXPECT_EQ(calls("apache.Apply "), 0);
  EXPECT_EQ(calls("firewall.Apply "), 0);
}

TEST_F(Scan, EachChangedFactIsStoredAndPushedOnceToTheOwnerAndTheSystemOwners) {
  // Each case changes one fact of the defaults; before is the default value, after the changed
  // one, and stored reads that fact back from the store.
  struct Case {
    const char* event;
    std::function<void(Reported&)> change;
    json before, after;
    std::function<json(const Tenant&)> stored;
  };
  const std::vector<Case> cases = {
      {"container-version-changed", [](Reported& r) { r.version = "6.3.0"; }, "6.2.1", "6.3.0",
       [](const Tenant& c) { return json(c.version_number); }},
      {"container-extensions-changed", [](Reported& r) { r.extensions = 40; }, 12, 40,
       [](const Tenant& c) { return json(c.extensions); }},
      {"container-system-name-changed", [](Reported& r) { r.system_name = "Acme Two"; }, "Acme PBX", "Acme Two",
       [](const Tenant& c) { return json(c.system_name); }},
      {"container-serial-changed", [](Reported& r) { r.serial = "QZ-2"; }, "QZ-1", "QZ-2",
       [](const Tenant& c) { return json(c.serial_number); }},
      // A fact the container could not deliver reads as empty and is stored too.
      {"container-serial-changed", [](Reported& r) { r.serial = ""; }, "QZ-1", "",
       [](const Tenant& c) { return json(c.serial_number); }},
      {"container-status-changed", [](Reported& r) { r.status = "Frozen"; }, "running", "frozen",
       [](const Tenant& c) { return json(c.status); }},
  };
  // Each case gets a fresh tenant (t0, t1, …), so an earlier case's tenant never affects this one.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    std::string name = "t" + std::to_string(n++);
    std::string id = stored(name, reseller_id);
    Reported r;
    c.change(r);
    report(name, r);
    // Counts are taken before the scans because the two serial cases share one event name.
    size_t before_admin = pushes(admin, c.event).size();
    size_t before_reseller = pushes(reseller, c.event).size();
    scan_containers();
    // Had the first scan not stored the new value, the second would push again and the single
    // extra push below would fail.
    scan_containers();  // the second scan finds nothing new
    EXPECT_EQ(c.stored(*GetTenant(id)), c.after);
    std::vector<json> seen = pushes(reseller, c.event);
    ASSERT_EQ(seen.size(), before_reseller + 1);
    EXPECT_EQ(seen.back(), (json{{"uuid", id}, {"name", name}, {"before", c.before}, {"after", c.after}}));
    EXPECT_EQ(pushes(admin, c.event).size(), before_admin + 1);
    // The third console belongs to neither the owner nor a system owner.
    EXPECT_TRUE(pushes(other, c.event).empty());
    // The report and the rows go before the next case, so its scans neither lose nor re-check this
    // tenant.
    std::lock_guard g(reporting.mutex);
    reporting.lxd.erase(name);
    DeleteTenantRows(id);
  }
}

TEST_F(Scan, AStoppedTenantComparesItsStatusOnly) {
  // Version, serial and address are reported differently from what is stored, but only the status
  // may change for a stopped container.
  std::string id = stored("halted", reseller_id);
  Reported r;
  r.status = "Stopped";
  r.version = "9.9";
  r.serial = "other";
  r.address = "";
  report("halted", r);
  scan_containers();
  std::optional<Tenant> t = GetTenant(id);
  EXPECT_EQ(t->status, "stopped");
  EXPECT_EQ(t->version_number, "6.2.1");
  EXPECT_EQ(t->serial_number, "QZ-1");
  EXPECT_EQ(t->ip4_address, "10.99.0.7");
  // reporting.reads counts reads made inside containers; a stopped one must cost none.
  EXPECT_EQ(reporting.reads, 0) << "nothing is read inside a stopped container";
  EXPECT_EQ(reseller.events(), (std::vector<std::string>{"container-status-changed"}));
  EXPECT_EQ(pushes(reseller, "container-status-changed").at(0),
            (json{{"uuid", id}, {"name", "halted"}, {"before", "running"}, {"after", "stopped"}}));
  EXPECT_EQ(calls("apache.Apply "), 0);
}

// Apps are enabled with -1, and supervision and zrq-desktop get usage values in advance, so the
// scan's push must leave out what is unchanged.
TEST_F(Scan, TheUsageOfTheSevenAddOnKeysFollowsTheTenantInOnePush) {
  std::string id = stored("usage", reseller_id);
  for (const char* key : {"desktop", "rooms", "supervision", "virtual-agents", "zrq-desktop", "extensions"})
    EnableTenantApp(id, key, -1);
  SetTenantAppUsage(id, "supervision", 3);
  SetTenantAppUsage(id, "zrq-desktop", 5);
  Reported r;
  // Metric names differ from app keys: "supervision-users" feeds supervision, and "quastor-agents"
  // has no app row here; va_minutes feeds virtual-agents.
  r.metrics = {{"desktop", 7}, {"rooms", 2}, {"supervision-users", 3}, {"quastor-agents", 9}};
  r.va_minutes = 61;
  report("usage", r);
  scan_containers();

  std::map<std::string, TenantApp> apps = GetTenant(id)->apps;
  EXPECT_EQ(apps["desktop"].usage, 7);
  EXPECT_EQ(apps["rooms"].usage, 2);
  EXPECT_EQ(apps["supervision"].usage, 3);
  EXPECT_EQ(apps["virtual-agents"].usage, 61);
  EXPECT_EQ(apps["zrq-desktop"].usage, 5) << "the customer edition's rows keep their usage";
  EXPECT_FALSE(apps.count("quastor")) << "no row is made for a metric";
  std::vector<json> seen = pushes(reseller, "container-app-usage-changed");
  ASSERT_EQ(seen.size(), 1u);
  // supervision is left out because the reported 3 equals the stored 3; only desktop 7, rooms 2
  // and virtual-agents 61 changed.
  EXPECT_EQ(seen[0],
            (json{{"uuid", id}, {"name", "usage"}, {"apps", {{"desktop", 7}, {"rooms", 2}, {"virtual-agents", 61}}}}));
  // The same report again: no change, so no second push.
  scan_containers();
  EXPECT_EQ(pushes(reseller, "container-app-usage-changed").size(), 1u);
}

TEST_F(Scan, AContainerTheStoreDoesNotKnowIsAdoptedAndOnlySystemOwnersAreTold) {
  Reported running;
  running.metrics = {{"desktop", 4}};
  report("newpbx", running);
  Reported stopped;
  stopped.status = "Stopped";
  report("sleeper", stopped);
  scan_containers();

  std::optional<Tenant> t = TenantWithName("newpbx");
  ASSERT_TRUE(t);
  // With no owner, the adopted tenant takes every reported default, and owner and plan stay empty.
  EXPECT_EQ(tenant_facts(*t), (json{{"name", "newpbx"},
                                    {"system_name", "Acme PBX"},
                                    {"serial", "QZ-1"},
                                    {"status", "running"},
                                    {"version", "6.2.1"},
                                    {"extensions", 12},
                                    {"address", "10.99.0.7"},
                                    {"cpu", 1.5},
                                    {"memory", 2},
                                    {"diskspace", 20},
                                    {"owner", ""},
                                    {"plan", ""}}));
  EXPECT_TRUE(model.has_site("newpbx"));

  std::optional<Tenant> s = TenantWithName("sleeper");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "stopped");
  // A stopped container is not read inside, so the adopted sleeper keeps empty serial and address
  // and zero cpu and disk.
  EXPECT_EQ(s->serial_number, "");
  EXPECT_EQ(s->ip4_address, "");
  EXPECT_DOUBLE_EQ(s->cpu, 0);
  EXPECT_DOUBLE_EQ(s->diskspace, 0);
  EXPECT_FALSE(model.has_site("sleeper")) << "no site, and no link to none, without an address";

  std::vector<json> found = pushes(admin, "container-found");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (json{{"uuid", t->id}, {"name", "newpbx"}}));
  // An adopted tenant has no owner, so only the system owners' console hears of it.
  EXPECT_TRUE(reseller.events().empty());
  EXPECT_EQ(calls("apache.Apply "), 1) << "one reload for the whole scan";

  // Both containers are stored now, so the next scan finds nothing new.
  scan_containers();
  EXPECT_EQ(pushes(admin, "container-found").size(), 2u);
  EXPECT_EQ(ListTenants().size(), 2u);
}

TEST_F(Scan, ALostTenantIsDeletedAndCleanedFromTheHostLikeARemoval) {
  // Stored but never reported: the scan treats it as lost.
  std::string id = stored("gone", reseller_id);
  SetTenantDIDRoutes(id, {"4930123"});
  scan_containers();

  EXPECT_FALSE(GetTenant(id));
  // The DID routes go with the tenant, which is why the dial plan is applied once below.
  EXPECT_TRUE(ListDIDRoutes().empty());
  EXPECT_FALSE(model.has_site("gone"));
  EXPECT_FALSE(model.sip.count("gone"));
  EXPECT_FALSE(key_named("key-gone"));
  EXPECT_EQ(calls("firewall.Apply "), 1);
  EXPECT_EQ(calls("kamailio.ApplyDID "), 1);
  EXPECT_EQ(calls("apache.Apply "), 1);
  EXPECT_EQ(pushes(reseller, "container-lost").at(0), (json{{"uuid", id}, {"name", "gone"}}));
  EXPECT_EQ(pushes(admin, "container-lost").size(), 1u);
  EXPECT_TRUE(other.events().empty());
}

TEST_F(Scan, ALostTenantWhoseSiteCannotBeRemovedStaysForTheNextScan) {
  std::string id = stored("sticky");
  // The first site removal fails, so the tenant and its rows stay and nobody is told; the next
  // scan retries and removes it.
  FailNth(faulty_apache, &Apache::RemoveSite, 1);
  scan_containers();
  EXPECT_TRUE(GetTenant(id));
  EXPECT_TRUE(admin.events().empty());
  scan_containers();
  EXPECT_FALSE(GetTenant(id));
}

TEST_F(Scan, ATenantWhoseCreationHasNotRunIsNeverLost) {
  // Stored by the create operation, its task still waiting: no container yet.
  std::string id = add_tenant("pending", reseller_id);
  SetTenantStatus(id, "uninitialized");
  scan_containers();
  EXPECT_TRUE(GetTenant(id));
  EXPECT_TRUE(reseller.events().empty());
}

TEST_F(Scan, ANameThatDiffersOnlyInCaseIsAnotherContainer) {
  std::string id = stored("acme");
  // Only "Acme" is reported, so the stored "acme" is lost and "Acme" is adopted as a new tenant.
  report("Acme");
  scan_containers();
  EXPECT_FALSE(GetTenant(id));
  ASSERT_TRUE(TenantWithName("Acme"));
  EXPECT_EQ(pushes(admin, "container-lost").size(), 1u);
  EXPECT_EQ(pushes(admin, "container-found").size(), 1u);
}

// Tenant names are one name whatever their letter case: a container whose
// name a stored tenant that stays has in other case is not adopted, nor the
// second of two containers that differ so; each is one WARN record however
// many scans see it.
TEST_F(Scan, AContainerWhoseNameATenantHasInOtherCaseIsNotAdoptedAndReportedOnce) {
  std::string id = stored("acme");
  report("acme");
  // ACME differs from the stored acme only in case, and Zed and zed differ from each other only in
  // case; the fake's map lists "Zed" before "zed".
  for (const char* name : {"ACME", "Zed", "zed"}) report(name);
  scan_containers();
  scan_containers();
  EXPECT_EQ(GetTenantName(id), "acme");
  EXPECT_TRUE(TenantWithName("Zed"));
  EXPECT_EQ(ListTenants().size(), 2u);
  EXPECT_EQ(pushes(admin, "container-found").size(), 1u);
  // Each refused name maps to the name it clashed with; emplace fails on a second record for the
  // same name, catching a repeat across the two scans.
  std::map<std::string, std::string> refused;
  for (const ordered_json& r : logged("container-not-adopted")) {
    EXPECT_EQ(r["level"], "WARN");
    EXPECT_TRUE(refused.emplace(r["name"], r["twin"]).second) << r["name"] << " reported twice";
  }
  EXPECT_EQ(refused, (std::map<std::string, std::string>{{"ACME", "acme"}, {"zed", "Zed"}}));
}

// The SIP database as it compares names: a removal takes the rows of every
// name that differs from the one asked for only in letter case.
class CaselessRemoval : public KamailioWrapper {
 public:
  CaselessRemoval(Kamailio* target, HostModel& m) : KamailioWrapper(target), m_(m) {}
  Error RemoveDomain(const std::string& name) override {
    // The names are gathered under the model's lock and removed after it is released, so the lock
    // is not held during the forwarded calls.
    std::vector<std::string> matching;
    {
      std::lock_guard g(m_.mutex);
      for (const std::string& n : m_.sip)
        if (EqualIgnoringAsciiCase(n, name)) matching.push_back(n);
    }
    // No name matches in any case: the same not-configured error the proxy would give.
    if (matching.empty()) return KamailioNotConfiguredError(name);
    // Errors of the forwarded removals are discarded; the call reports success once at least one
    // name matched.
    for (const std::string& n : matching) (void)KamailioWrapper::RemoveDomain(n);
    return std::nullopt;
  }

 private:
  HostModel& m_;
};

// Stored tenants whose names differ only in case (stored before names were
// compared so) all stay, named in one WARN record per process; the SIP rows
// stay those of the one they are registered under, none are made for the
// other, and the other's loss leaves them.
TEST_F(Scan, TenantsStoredWithNamesThatDifferOnlyInCaseKeepTheRowsOfOne) {
  std::string first = stored("demo1");
  report("demo1");
  // A second stored tenant whose name differs only in case, on its own address and running, as the
  // scans would keep it.
  std::string second = add_tenant("DEMO1", "", "10.99.0.8");
  SetTenantStatus(second, "running");
  Reported twin;
  twin.address = "10.99.0.8";
  report("DEMO1", twin);
  scan_containers();
  // The second scan adds no record of the clash: the test expects one record in all.
  scan_containers();
  EXPECT_EQ(GetTenantName(first), "demo1");
  EXPECT_EQ(GetTenantName(second), "DEMO1");
  EXPECT_EQ(calls("kamailio.CreateDomainRows DEMO1"), 0);
  ASSERT_EQ(logged("tenant-names-differ-only-in-case").size(), 1u);
  EXPECT_EQ(logged("tenant-names-differ-only-in-case")[0]["level"], "WARN");
  // The names in the record come in byte order: "DEMO1" before "demo1".
  EXPECT_EQ(logged("tenant-names-differ-only-in-case")[0]["names"], json::array({"DEMO1", "demo1"}));

  // From here a removal for DEMO1 would also take demo1's rows, so the removal count for demo1
  // shows whether the scan asked for DEMO1's rows at all.
  CaselessRemoval caseless(&domains, model);
  ScopedSwap<Kamailio*> swap(kamailio, &caseless);
  {
    std::lock_guard g(reporting.mutex);
    reporting.lxd.erase("DEMO1");
  }
  // Calls from the two earlier scans are dropped, so the checks below count only the scan that
  // loses DEMO1.
  forget();
  scan_containers();
  EXPECT_FALSE(GetTenant(second));
  EXPECT_EQ(calls("kamailio.RemoveDomain demo1"), 0) << "the rows of the tenant that stays";
  EXPECT_EQ(calls("kamailio.CreateDomainRows demo1"), 0);
  std::lock_guard g(model.mutex);
  EXPECT_EQ(model.sip.count("demo1"), 1u);
}

TEST_F(Scan, AContainerWhoseNameIsNoTenantNameIsLeftAloneAndReportedOnce) {
  // Debug logging is turned on for the capture and set back to its earlier value afterwards.
  bool was = log::debug.exchange(true);
  Capture debug_log(false);
  // An underscore, eighteen characters, a leading digit: three invalid names, and one valid one
  // that is adopted.
  for (const char* name : {"under_score", "a-name-of-eighteen", "9lives", "ok-name"}) report(name);
  scan_containers();
  scan_containers();
  log::debug = was;

  EXPECT_TRUE(TenantWithName("ok-name"));
  EXPECT_EQ(ListTenants().size(), 1u);
  std::string text = debug_log.text();
  for (const char* name : {"under_score", "a-name-of-eighteen", "9lives"}) {
    std::string line = Format("Container %q is not adopted: its name is not a valid tenant name", name);
    // Finds the first line, then searches from just past it, so a second copy from the other scan
    // would be found.
    size_t first = text.find(line);
    EXPECT_NE(first, std::string::npos) << name;
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << name << " reported twice";
  }
}

TEST_F(Scan, ANewAddressRewritesTheSiteTheSipRowsAndTheRulesOnce) {
  std::string id = stored("moved", reseller_id);
  // A DID route makes the dial plan depend on the rows, so remaking them must apply it again.
  SetTenantDIDRoutes(id, {"4930123"});  // the dial plan names the rows' identifier
  Reported r;
  r.address = "10.99.0.8";
  report("moved", r);
  forget();
  scan_containers();

  EXPECT_EQ(GetTenant(id)->ip4_address, "10.99.0.8");
  EXPECT_EQ(pushes(reseller, "container-address-changed").at(0),
            (json{{"uuid", id}, {"name", "moved"}, {"before", "10.99.0.7"}, {"after", "10.99.0.8"}}));
  EXPECT_EQ(calls("apache.GenerateVirtualHost moved"), 1);
  EXPECT_EQ(calls("kamailio.RemoveDomainRows moved"), 1);
  // The rows are made under the domain they had, with the new address.
  EXPECT_EQ(domains.created, (std::vector<std::string>{"moved pbx.example.net 10.99.0.8"}));
  EXPECT_EQ(domains.reloads.back(), domains.created.size()) << "the proxy rereads the rows once they are all made";
  EXPECT_EQ(calls("kamailio.ApplyDID "), 1);
  EXPECT_EQ(calls("firewall.Apply "), 1);
  EXPECT_EQ(calls("apache.Apply "), 1);
  std::vector<std::string> j = model.journal();
  // Compares iterator positions: the virtual host must be written before the reload that applies
  // it.
  EXPECT_LT(std::find(j.begin(), j.end(), "apache.GenerateVirtualHost moved"),
            std::find(j.begin(), j.end(), "apache.Apply "));

  forget();
  scan_containers();
  EXPECT_EQ(pushes(reseller, "container-address-changed").size(), 1u);
  // A scan that finds everything matching calls nothing at all on the host.
  EXPECT_TRUE(model.journal().empty());
}

TEST_F(Scan, SipRowsThatAreMissingOrRouteElsewhereAreMadeAgainAndAFailureIsRetried) {
  struct Case {
    std::string name;
    std::function<void(const std::string& name)> drift;  // what happened to the rows behind the scan's back
    bool removed;                                        // the rows found were removed first
    std::string first;                                   // the rows the first attempt makes
  };
  // Rows that route elsewhere are made again under the domain they had; once
  // they are gone, under the host's.
  const std::vector<Case> cases = {
      {"lost", [&](const std::string& n) { model.sip.erase(n); }, false, "lost host.example.test 10.99.0.7"},
      {"strayed", [&](const std::string& n) { model.sip_addresses[n] = "10.99.0.99"; }, true,
       "strayed pbx.example.net 10.99.0.7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = stored(c.name, reseller_id);
    // A route per case, made distinct by the name's length: "493014" for lost and "493017" for
    // strayed.
    SetTenantDIDRoutes(id, {"49301" + std::to_string(c.name.size())});
    report(c.name);
    scan_containers();
    // The first scan is the baseline: rows that match are not touched.
    ASSERT_TRUE(domains.created.empty()) << "rows that route to the tenant are left alone";
    {
      std::lock_guard g(model.mutex);
      c.drift(c.name);
    }
    // The first attempt fails, as when Kamailio refuses the reload: the heal
    // removes the rows it made again.
    FailNth(faulty_kamailio, &Kamailio::ReloadRows, 1, "error: 500 - Ongoing reload");
    size_t failures = logged("tenant-sip-domain-update-failed").size();
    forget();
    scan_containers();
    // "strayed" counts its first removal and the undo; "lost" only the undo.
    EXPECT_EQ(calls("kamailio.RemoveDomainRows " + c.name), c.removed ? 2 : 1);
    EXPECT_FALSE(model.sip.count(c.name));
    std::vector<ordered_json> failed = logged("tenant-sip-domain-update-failed");
    ASSERT_EQ(failed.size(), failures + 1);
    EXPECT_EQ(failed.back()["error"], "kamailio reload failed: error: 500 - Ongoing reload");
    EXPECT_EQ(failed.back()["level"], "ERROR");

    forget();
    scan_containers();  // the next scan makes them
    // Two attempts are recorded; the second is under the host's domain, because after the undo no
    // rows are left to take a domain from.
    EXPECT_EQ(domains.created, (std::vector<std::string>{c.first, c.name + " host.example.test 10.99.0.7"}));
    {
      std::lock_guard g(model.mutex);
      EXPECT_TRUE(model.sip.count(c.name));
      EXPECT_EQ(model.sip_address(c.name), "10.99.0.7");
    }
    EXPECT_EQ(calls("kamailio.ApplyDID "), 1) << "the dial plan names the new identifier";
    EXPECT_TRUE(reseller.events().empty()) << "nobody is told";

    forget();
    scan_containers();
    EXPECT_TRUE(model.journal().empty());
    domains.created.clear();
    std::lock_guard g(reporting.mutex);
    reporting.lxd.erase(c.name);
    DeleteTenantRows(id);
  }
}

TEST_F(Scan, RowsOnTheAddressOfANameNoTenantHoldsAreRemovedBeforeTheHealMakesItsOwn) {
  // "old" had the address and was removed while the SIP database could not be
  // reached; its rows refuse those of the tenant that has the address now,
  // unless a stored tenant still holds the name.
  struct Case {
    std::string stray;
    bool stored;  // a stored (stopped) tenant holds the name
  };
  // The test's comment above describes rows whose address another name holds refusing those of the
  // tenant with that address now.
  model.sip_unique_addresses = true;
  // "old" is held by no tenant, so its rows are removed first; "sleeper" is a stored stopped
  // tenant, so its rows stay and the fresh tenant's creation keeps being refused.
  for (const Case& c : std::vector<Case>{{"old", false}, {"sleeper", true}}) {
    SCOPED_TRACE(c.stray);
    const std::string fresh = "fresh-" + c.stray;
    std::string id = stored(fresh, reseller_id);
    std::string holder;
    if (c.stored) {
      Reported stopped;
      stopped.status = "Stopped";
      holder = stored(c.stray, "", stopped);
      report(c.stray, stopped);
    }
    report(fresh);
    {
      std::lock_guard g(model.mutex);
      model.sip.erase(fresh);
      model.sip.insert(c.stray);
      model.sip_addresses[c.stray] = "10.99.0.7";
    }
    size_t failures = logged("tenant-sip-domain-update-failed").size();
    scan_containers();
    scan_containers();
    {
      std::lock_guard g(model.mutex);
      EXPECT_EQ(model.sip.count(fresh), c.stored ? 0u : 1u);
      // Exactly one of the two names holds rows after the two scans.
      EXPECT_EQ(model.sip.count(c.stray), 1u - model.sip.count(fresh));
    }
    EXPECT_EQ(logged("tenant-sip-domain-update-failed").size(), failures + (c.stored ? 2 : 0));
    // One creation for "old"; for "sleeper" one refused creation per scan, two in all.
    EXPECT_EQ(domains.created, (std::vector<std::string>(c.stored ? 2 : 1, fresh + " host.example.test 10.99.0.7")));

    domains.created.clear();
    std::lock_guard g(reporting.mutex);
    reporting.lxd.clear();
    DeleteTenantRows(id);
    if (!holder.empty()) DeleteTenantRows(holder);
    model.sip.clear();
  }
}

TEST_F(Scan, TheHealMakesTheRowsOfEveryTenantFirstAndReloadsTheProxyOnce) {
  // Kamailio takes one dispatcher reload in 5 seconds: a reload per healed
  // tenant held the scan (and the queue behind it) 5 seconds a tenant.
  constexpr size_t kTenants = 12;
  struct Case {
    std::string refusal;  // what the proxy answers the reload; "" for taking it
  };
  int n = 0;
  // One case where the proxy takes the reload and one where it refuses it.
  for (const Case& c : std::vector<Case>{{""}, {"error: 500 - Ongoing reload"}}) {
    SCOPED_TRACE(c.refusal);
    std::vector<std::string> ids, names;
    ++n;
    for (size_t i = 0; i < kTenants; ++i) {
      // Names such as heal1-00 … heal2-11, so the two cases never share a tenant.
      names.push_back(Format("heal%d-%02d", n, i));
      ids.push_back(stored(names.back()));
      report(names.back());
    }
    // A route on one tenant means the dial plan must be applied once the rows are made.
    SetTenantDIDRoutes(ids[0], {"4930999"});
    scan_containers();
    {
      // Half lost, half routed elsewhere.
      std::lock_guard g(model.mutex);
      for (size_t i = 0; i < kTenants; ++i) {
        // Odd tenants lose their rows, even ones have them routing elsewhere, so both heal paths
        // come together in one scan.
        if (i % 2) {
          model.sip.erase(names[i]);
        } else {
          model.sip_addresses[names[i]] = "10.99.0.99";
        }
      }
    }
    if (!c.refusal.empty()) FailNth(faulty_kamailio, &Kamailio::ReloadRows, 1, c.refusal);
    // Baselines before the scan, so the checks below count only this scan's calls.
    const int reloads = faulty_kamailio.calls(&Kamailio::ReloadRows);
    const int reloading =
        faulty_kamailio.calls(&Kamailio::CreateDomain) + faulty_kamailio.calls(&Kamailio::RemoveDomain);
    const size_t failures = logged("tenant-sip-domain-update-failed").size();
    domains.created.clear();
    domains.reloads.clear();
    forget();
    scan_containers();

    EXPECT_EQ(faulty_kamailio.calls(&Kamailio::ReloadRows), reloads + 1);
    // A single reload, made after all twelve rows were written.
    EXPECT_EQ(domains.reloads, std::vector<size_t>{kTenants}) << "one reload, once every row was made";
    EXPECT_EQ(faulty_kamailio.calls(&Kamailio::CreateDomain) + faulty_kamailio.calls(&Kamailio::RemoveDomain),
              reloading)
        << "no write that reloads on its own";
    std::vector<ordered_json> failed = logged("tenant-sip-domain-update-failed");
    // On a refusal each tenant whose rows were written logs its own failure: twelve records.
    ASSERT_EQ(failed.size(), failures + (c.refusal.empty() ? 0 : kTenants));
    for (size_t i = failures; i < failed.size(); ++i) {
      EXPECT_EQ(failed[i]["error"], "kamailio reload failed: " + c.refusal);
    }
    {
      // Rows the proxy did not take are not left looking whole.
      std::lock_guard g(model.mutex);
      for (const std::string& name : names) {
        // Rows of a refused reload are removed, so the next scan sees them missing and makes them
        // again.
        EXPECT_EQ(model.sip.count(name), c.refusal.empty() ? 1u : 0u) << name;
      }
    }
    // The dial plan is applied only when the rows took effect.
    EXPECT_EQ(calls("kamailio.ApplyDID "), c.refusal.empty() ? 1 : 0) << "the dial plan names the new rows";

    scan_containers();  // what the refused reload left is made again, with one reload
    // One more reload for the redo when the first was refused; none when it was taken, since
    // nothing is left to heal.
    EXPECT_EQ(faulty_kamailio.calls(&Kamailio::ReloadRows), reloads + (c.refusal.empty() ? 1 : 2));
    {
      std::lock_guard g(model.mutex);
      for (const std::string& name : names) {
        EXPECT_TRUE(model.sip.count(name)) << name;
        EXPECT_EQ(model.sip_address(name), "10.99.0.7") << name;
      }
    }
    std::lock_guard g(reporting.mutex);
    reporting.lxd.clear();
    for (const std::string& id : ids) DeleteTenantRows(id);
    model.sip.clear();
  }
}

TEST_F(Scan, RowsOfANameNoStoredTenantAndNoJournalRowHoldsAreSwept) {
  struct Case {
    std::string name;  // rows of it on an address no tenant has
    bool swept;
  };
  const std::vector<Case> cases = {
      {"gone", true},      // removed while the SIP database could not be reached
      {"sleeper", false},  // a stored tenant, stopped
      {"movedto", false},  // the new name of a rename that is not settled yet
      {"ACME", false},     // a stored tenant's name in other letter case, as the database compares
      {"no_name", false},  // no tenant name: not a tenant's rows
  };
  stored("acme");
  report("acme");
  Reported stopped;
  stopped.status = "Stopped";
  stored("sleeper", "", stopped);
  report("sleeper", stopped);
  std::string mover = stored("mover");
  report("mover");
  // A journal row for a rename of mover to movedto keeps "movedto" reserved while the task is
  // unsettled.
  RecordTenantTask(TenantTask{mover, "update", "mover", "movedto", "res1", true, ""});
  {
    std::lock_guard g(model.mutex);
    int n = 50;
    for (const Case& c : cases) {
      model.sip.insert(c.name);
      model.sip_addresses[c.name] = "10.99.0." + std::to_string(n++);
    }
  }
  // With the settling failed, the journal row stays during the scan and still reserves "movedto".
  FailNth(faulty_reporting, &LXC::Instances, 1, "lxd busy");  // the settling before the scan fails
  const int reloads = faulty_kamailio.calls(&Kamailio::ReloadRows);
  scan_containers();
  for (const Case& c : cases) {
    std::lock_guard g(model.mutex);
    EXPECT_EQ(model.sip.count(c.name), c.swept ? 0u : 1u) << c.name;
  }
  std::lock_guard g(model.mutex);
  EXPECT_TRUE(model.sip.count("acme") && model.sip.count("sleeper") && model.sip.count("mover"));
  // Removing "gone" costs one reload of the proxy.
  EXPECT_EQ(faulty_kamailio.calls(&Kamailio::ReloadRows), reloads + 1) << "the proxy rereads what went";
  ASSERT_EQ(logged("stray-sip-rows-removed").size(), 1u);
  EXPECT_EQ(logged("stray-sip-rows-removed")[0]["name"], "gone");
}

TEST_F(Scan, ASipDatabaseThatCannotBeReadOrWrittenSweepsNothingAndTheNextScanSweepsAgain) {
  struct Case {
    std::string what;
    std::function<void()> fail;
  };
  // The same refusal text is checked in the error record.
  const std::string refusal = "Can't connect to local server through socket";
  const std::vector<Case> cases = {
      {"the names cannot be read", [&] { FailNth(faulty_kamailio, &Kamailio::TenantNames, 1, refusal); }},
      {"a removal fails", [&] { FailNth(faulty_kamailio, &Kamailio::RemoveDomainRows, 1, refusal); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case's tenant is named from its index in the table: acme0, then acme1.
    const std::string acme = "acme" + std::to_string(&c - cases.data());
    std::string id = stored(acme);
    report(acme);
    {
      std::lock_guard g(model.mutex);
      // Its rows are taken away, so the heal has work while the sweep fails.
      model.sip.erase(acme);  // lost: the heal makes it again all the same
      for (const char* name : {"gone1", "gone2"}) {
        model.sip.insert(name);
        model.sip_addresses[name] = "10.99.0.60";
      }
    }
    c.fail();
    const size_t failures = logged("sip-rows-sweep-failed").size();
    scan_containers();
    {
      std::lock_guard g(model.mutex);
      EXPECT_TRUE(model.sip.count("gone1") && model.sip.count("gone2")) << "nothing taken for absent";
      EXPECT_TRUE(model.sip.count(acme)) << "the other rows are still looked after";
    }
    std::vector<ordered_json> failed = logged("sip-rows-sweep-failed");
    ASSERT_EQ(failed.size(), failures + 1);
    EXPECT_EQ(failed.back()["error"], refusal);
    EXPECT_EQ(failed.back()["level"], "ERROR");

    // The failure was set for the first call only, so this scan sweeps both strays.
    scan_containers();
    {
      std::lock_guard g(model.mutex);
      EXPECT_FALSE(model.sip.count("gone1") || model.sip.count("gone2"));
    }
    std::lock_guard g(reporting.mutex);
    reporting.lxd.clear();
    DeleteTenantRows(id);
    model.sip.clear();
  }
}

TEST_F(Scan, ALostTenantWhoseSipRowsCannotBeRemovedStaysForTheNextScan) {
  std::string id = stored("unreached");
  std::string other_id = stored("other");
  Reported r;
  r.version = "7.0";
  report("other", r);
  // The first removal of SIP rows fails, so the lost tenant must wait for the next scan.
  FailNth(faulty_kamailio, &Kamailio::RemoveDomain, 1, "Can't connect to local server through socket");
  scan_containers();
  EXPECT_TRUE(GetTenant(id)) << "the rows are still due";
  EXPECT_TRUE(model.sip.count("unreached"));
  // The failed removal does not stop the scan from updating the tenant reported with a new
  // version.
  EXPECT_EQ(GetTenant(other_id)->version_number, "7.0") << "the other tenants are still looked after";
  // Nobody is told of a loss that has not been completed.
  EXPECT_TRUE(pushes(admin, "container-lost").empty());
  scan_containers();
  EXPECT_FALSE(GetTenant(id));
  EXPECT_FALSE(model.sip.count("unreached"));
}

TEST_F(Scan, AnAdoptedTenantGetsSipRowsOnceItIsKnownAndRunsWithAnAddress) {
  Reported stopped;
  stopped.status = "Stopped";
  // An empty address: no rows can be made for it.
  stopped.address = "";
  report("adopted", stopped);
  scan_containers();
  scan_containers();
  EXPECT_TRUE(domains.created.empty()) << "a stopped tenant's rows are left as they are";
  // Running with the default address now, so rows are made for it under the host's domain.
  report("adopted");
  scan_containers();
  EXPECT_EQ(domains.created, (std::vector<std::string>{"adopted host.example.test 10.99.0.7"}));
  EXPECT_EQ(calls("kamailio.ApplyDID "), 0) << "no DID routes";
}

TEST_F(Scan, ATenantWhoseCreationHasNotEndedKeepsItsSipRowsAsTheyAre) {
  std::string id = stored("making");
  // A creation not ended: its missing rows are left missing.
  SetTenantStatus(id, "uninitialized");
  {
    std::lock_guard g(model.mutex);
    model.sip.erase("making");
  }
  report("making");
  scan_containers();
  EXPECT_TRUE(domains.created.empty());
}

TEST_F(Scan, ASipProxyThatCannotBeReadIsAnErrorRecordAndTheScanGoesOn) {
  std::string id = stored("unread", reseller_id);
  Reported r;
  r.version = "7.0";
  report("unread", r);
  // Reading the rows fails once; the scan logs it and still stores the new version.
  FailNth(faulty_kamailio, &Kamailio::GetRows, 1, "Can't connect to local server through socket");
  scan_containers();
  EXPECT_EQ(GetTenant(id)->version_number, "7.0");
  ASSERT_EQ(logged("sip-rows-read-failed").size(), 1u);
  EXPECT_EQ(logged("sip-rows-read-failed")[0]["error"], "Can't connect to local server through socket");
}

TEST_F(Scan, AListingThatFailsChangesNothing) {
  std::string id = stored("kept", reseller_id);
  // The fake fails the listing, so the scan must stop before comparing anything.
  reporting.down = true;
  bool was = log::debug.exchange(true);
  Capture debug_log(false);
  scan_containers();
  log::debug = was;
  EXPECT_TRUE(GetTenant(id));
  EXPECT_TRUE(reseller.events().empty());
  EXPECT_TRUE(admin.events().empty());
  EXPECT_NE(debug_log.text().find("Error while scanning containers: failed to connect to LXD: connection refused"),
            std::string::npos);
  // A failed scan logs no completion.
  EXPECT_EQ(debug_log.text().find("Container scan completed"), std::string::npos);
}

TEST_F(Scan, AFailureStopsTheScanAndKeepsWhatWasStored) {
  std::string a = stored("a-first", reseller_id);
  std::string b = stored("b-second", reseller_id);
  Reported r;
  r.version = "7.0";
  report("a-first", r);
  report("b-second", r);
  // The first site reload fails; a's address change below is what asks for it.
  FailNth(faulty_apache, &Apache::Apply, 1);
  r.address = "10.99.0.20";
  report("a-first", r);  // an address change asks for the reload that fails
  scan_containers();
  // Facts stored and pushed before the failure stay, for both tenants.
  EXPECT_EQ(GetTenant(a)->version_number, "7.0");
  EXPECT_EQ(GetTenant(b)->version_number, "7.0");
  EXPECT_EQ(pushes(reseller, "container-version-changed").size(), 2u);
  // The firewall is applied after the site reload, so it is skipped once that fails.
  EXPECT_EQ(calls("firewall.Apply "), 0) << "the steps after the failure are skipped";
}

TEST_F(Scan, ReadsAreMadeOnlyInsideRunningContainers) {
  for (int i = 0; i < 20; i++) {
    std::string name = "t" + std::to_string(i);
    stored(name);
    report(name);
  }
  scan_containers();
  // In this fake each running stored tenant costs 4 + 7 reads: 20 tenants give 220.
  EXPECT_EQ(reporting.reads, 20 * (4 + 7));
  EXPECT_TRUE(admin.events().empty());
}

// Records every batched fact read and answers it with the fact operations.
class FactReads : public LXCWrapper {
 public:
  using LXCWrapper::LXCWrapper;
  // Each call is recorded under the lock, then answered by LXC's own TenantFacts through the
  // qualified call, not by forwarding to the wrapped object.
  RunningTenantFacts TenantFacts(const std::string& name, const std::vector<std::string>& metrics,
                                 bool va_minutes) override {
    {
      std::lock_guard g(mutex);
      // One entry per call, so two reads of the same container would show as two pairs.
      asked[name].push_back({metrics, va_minutes});
    }
    return LXC::TenantFacts(name, metrics, va_minutes);
  }
  std::mutex mutex;
  std::map<std::string, std::vector<std::pair<std::vector<std::string>, bool>>> asked;
};

TEST_F(Scan, EachRunningContainersFactsAreOneReadWithTheUsageOnlyForAStoredTenant) {
  stored("acme");
  report("acme");
  stored("beta");
  report("beta");
  report("newpbx");
  stored("sleeper");
  Reported stopped;
  stopped.status = "Stopped";
  report("sleeper", stopped);
  FactReads reads{&faulty_reporting};
  ScopedSwap<LXC*> swap{lxc, &reads};
  scan_containers();
  // The six metric names asked of a running stored tenant, together with the virtual agent
  // minutes.
  const std::vector<std::string> usage = {"supervision-users", "quastor-agents", "wallboard-count", "rooms",
                                          "cloudphone",        "desktop"};
  using Asked = std::vector<std::pair<std::vector<std::string>, bool>>;
  EXPECT_EQ(reads.asked, (std::map<std::string, Asked>{
                             {"acme", {{usage, true}}}, {"beta", {{usage, true}}}, {"newpbx", {{{}, false}}}}));
  // Two stored running tenants at 4 + 7 each, plus 4 for the unstored newpbx: 26.
  EXPECT_EQ(reporting.reads, 2 * (4 + 7) + 4);
  ASSERT_TRUE(TenantWithName("newpbx"));
  // The adopted tenant's serial comes from the same single read.
  EXPECT_EQ(TenantWithName("newpbx")->serial_number, "QZ-1");
}

TEST_F(Scan, TheHealLeavesTheRowsOfATenantAJournalRowNamesToItsSettlement) {
  std::string id = stored("pending", reseller_id);
  report("pending");
  {
    std::lock_guard g(model.mutex);
    model.sip.erase("pending");
  }
  // The journal row names "pending", so its rows are left to the settlement rather than healed.
  RecordTenantTask(TenantTask{id, "update", "pending", "", "res1", true, ""});
  // The settling fails, so the row stays for the scan to respect.
  FailNth(faulty_reporting, &LXC::Instances, 1, "lxd busy");  // the settling before the scan fails
  scan_containers();
  EXPECT_EQ(ListTenantTasks().size(), 1u);
  EXPECT_TRUE(domains.created.empty());
  EXPECT_FALSE(model.sip.count("pending"));
}

TEST_F(Scan, ATenantWhoseInterruptedTaskIsNotSettledIsNeitherLostNorFound) {
  // A rename that a killed process left half done: LXD carries the new name,
  // the store the old one, and the settling before the scan fails.
  std::string id = stored("acme", reseller_id);
  report("acmenew");
  // The task names the old and new names; unsettled, it keeps acme from being lost and acmenew
  // from being adopted.
  RecordTenantTask(TenantTask{id, "update", "acme", "acmenew", "res1", true, ""});
  FailNth(faulty_reporting, &LXC::Instances, 1, "lxd busy");
  scan_containers();
  std::optional<Tenant> kept = GetTenant(id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->reseller_id, reseller_id);
  EXPECT_FALSE(TenantWithName("acmenew"));
  EXPECT_TRUE(pushes(reseller, "container-lost").empty());
  EXPECT_TRUE(pushes(admin, "container-found").empty());
  EXPECT_EQ(ListTenantTasks().size(), 1u);
  // One record for the failed settling.
  EXPECT_EQ(logged("tenant-task-recovery-failed").size(), 1u);
}

// The host of the address tests: the bridge holds 10.99.0.1/24, the host's
// outside interface 198.51.100.1.
std::vector<NetworkInterface> bridge_and_outside() {
  NetworkInterface bridge, outside;
  bridge.name = "lxdbr0";
  bridge.addrs = {{"10.99.0.1", 24}};
  outside.name = "eth0";
  outside.addrs = {{"198.51.100.1", 24}};
  return {bridge, outside};
}

TEST_F(Scan, AnAddressATenantClaimsAndMayNotHaveIsNotTakenAndIsReportedOncePerTenantAndAddress) {
  // Each claimed address is judged against these interfaces.
  system.interfaces = bridge_and_outside();
  struct Case {
    const char* address;
    const char* reason;
  } cases[] = {
      {"10.99.0.7", "stored for another tenant"},       {"10.99.0.1", "an address of the host"},
      {"198.51.100.1", "outside the bridge's network"}, {"10.98.0.9", "outside the bridge's network"},
      {"10.99.1.9", "outside the bridge's network"},    {"10.99.0.9/24", "outside the bridge's network"},
      {"fd42::9", "outside the bridge's network"},
  };
  stored("victim", reseller_id);
  Reported own;
  own.address = "10.99.0.8";
  std::string id = stored("claimer", reseller_id, own);
  for (const Case& c : cases) {
    Reported claim = own;
    claim.address = c.address;
    report("victim");
    report("claimer", claim);
    forget();
    domains.created.clear();
    // The local Capture hides the fixture's logged() in this scope; two scans must leave one
    // record.
    Capture logged(true);
    scan_containers();
    scan_containers();
    EXPECT_EQ(GetTenant(id)->ip4_address, "10.99.0.8") << c.address;
    EXPECT_EQ(TenantWithName("victim")->ip4_address, "10.99.0.7") << c.address;
    EXPECT_TRUE(pushes(reseller, "container-address-changed").empty()) << c.address;
    EXPECT_EQ(calls("apache.GenerateVirtualHost claimer"), 0) << c.address;
    EXPECT_EQ(calls("firewall.Apply "), 0) << c.address;
    EXPECT_TRUE(domains.created.empty()) << c.address;
    std::vector<std::string> lines = logged.lines();
    ASSERT_EQ(lines.size(), 1u) << c.address << ": one record for two scans";
    json record = json::parse(lines[0]);
    EXPECT_EQ(record["level"], "WARN");
    EXPECT_EQ(record["event"], "tenant-address-refused");
    EXPECT_EQ(record["uuid"], id);
    EXPECT_EQ(record["name"], "claimer");
    EXPECT_EQ(record["address"], c.address);
    EXPECT_EQ(record["reason"], c.reason);
    EXPECT_EQ(record["kept"], "10.99.0.8");
  }
  // A free address of the bridge is followed, as before.
  Reported moved = own;
  // A free address on the bridge's network, so the claim is taken.
  moved.address = "10.99.0.9";
  report("claimer", moved);
  scan_containers();
  EXPECT_EQ(GetTenant(id)->ip4_address, "10.99.0.9");
  EXPECT_EQ(pushes(reseller, "container-address-changed").size(), 1u);
}

TEST_F(Scan, TwoContainersClaimingOneFreeAddressInOneScanGiveItToOneOfThem) {
  system.interfaces = bridge_and_outside();
  Reported a, b;
  a.address = "10.99.0.20";
  b.address = "10.99.0.21";
  std::string first = stored("first", "", a);
  std::string second = stored("second", "", b);
  a.address = b.address = "10.99.0.30";
  report("first", a);
  report("second", b);
  Capture logged(true);
  scan_containers();
  std::set<std::string> now = {GetTenant(first)->ip4_address, GetTenant(second)->ip4_address};
  // The two addresses stay distinct: one tenant took .30, the other kept its own.
  EXPECT_EQ(now.size(), 2u);
  EXPECT_TRUE(now.contains("10.99.0.30"));
}

TEST_F(Scan, ANewContainerClaimingATenantsAddressIsAdoptedWithoutIt) {
  system.interfaces = bridge_and_outside();
  stored("victim");
  report("victim");
  report("newpbx");  // reports 10.99.0.7, the victim's
  Capture logged(true);
  scan_containers();
  ASSERT_TRUE(TenantWithName("newpbx"));
  // Adopted with no address, so no site is made.
  EXPECT_EQ(TenantWithName("newpbx")->ip4_address, "");
  EXPECT_FALSE(model.has_site("newpbx"));
  EXPECT_EQ(TenantWithName("victim")->ip4_address, "10.99.0.7");
}

TEST_F(Scan, TheAddressLXDGaveIsStoredWhateverTheContainerClaims) {
  system.interfaces = bridge_and_outside();
  stored("victim");
  Reported own;
  own.address = "10.99.0.8";
  std::string id = stored("given", "", own);
  Reported claim = own;
  claim.address = "10.99.0.7";  // first on eth0
  // The address LXD gave is stored; the claimed one is not looked at, and nothing is logged.
  claim.given = "10.99.0.8";
  report("victim");
  report("given", claim);
  Capture logged(true);
  scan_containers();
  EXPECT_EQ(GetTenant(id)->ip4_address, "10.99.0.8");
  EXPECT_TRUE(logged.text().empty()) << logged.text();
  // LXD gives another one: that one is followed.
  claim.given = "10.99.0.40";
  report("given", claim);
  scan_containers();
  EXPECT_EQ(GetTenant(id)->ip4_address, "10.99.0.40");
}

// The first scan turns filtering on and logs once; the second finds it already done.
TEST_F(Scan, ATenantsNicIsFilteredAsFarAsItsNetworkAllowsOnceAndARefusalIsReportedOnce) {
  struct Case {
    std::map<std::string, std::string> nic;
    bool managed;
    std::vector<std::string> keys;  // turned on
  } cases[] = {
      {{{"type", "nic"}, {"parent", "lxdbr0"}}, false, {kMacFilteringKey}},
      {{{"type", "nic"}, {"parent", "lxdbr0"}, {"ipv4.address", "10.99.0.7"}},
       false,
       {kMacFilteringKey, kIPv4FilteringKey}},
      {{{"type", "nic"}, {"network", "lxdbr0"}}, true, {kMacFilteringKey, kIPv4FilteringKey}},
      {{{"type", "nic"}, {"parent", "lxdbr0"}, {kMacFilteringKey, "true"}}, false, {}},
  };
  stored("acme");
  for (const Case& c : cases) {
    Reported r;
    r.nic = c.nic;
    r.managed_network = c.managed;
    report("acme", r);
    // The fake's record of filtering requests is emptied before each case.
    reporting.filtered.clear();
    Capture logged(true);
    scan_containers();
    scan_containers();
    EXPECT_EQ(reporting.filtered.size(), c.keys.empty() ? 0u : 1u);
    std::vector<std::string> lines = logged.lines();
    ASSERT_EQ(lines.size(), c.keys.empty() ? 0u : 1u);
    if (c.keys.empty()) continue;
    json record = json::parse(lines[0]);
    EXPECT_EQ(record["event"], "tenant-nic-filtering");
    EXPECT_EQ(record["keys"], json(c.keys));
  }
  // Refused (a bridge LXD cannot filter on): one record, and not asked again.
  Reported r;
  r.nic = {{"type", "nic"}, {"parent", "lxdbr0"}};
  report("acme", r);
  reporting.filtered.clear();
  // The fake refuses the request: one record, one request over two scans, and the tenant keeps
  // running.
  reporting.refuse_filtering = true;
  Capture logged(true);
  scan_containers();
  scan_containers();
  EXPECT_EQ(reporting.filtered.size(), 1u);
  std::vector<std::string> lines = logged.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0])["event"], "tenant-nic-filtering-refused");
  EXPECT_EQ(TenantWithName("acme")->status, "running");
}

// A store put back from a copy taken before a rename: the tenant is stored
// under its old name, its container (with its creation mark) under the new.
TEST_F(Scan, ALostTenantTakesTheNameOfTheOneFreeContainerItsCreationMarkNames) {
  Reported renamed;
  std::string id = stored("before", reseller_id, renamed);
  SetTenantDIDRoutes(id, {"4930123"});
  // The container "after" carries the tenant's id as its creation mark.
  renamed.created_for = id;
  report("after", renamed);
  scan_containers();

  std::optional<Tenant> t = GetTenant(id);
  ASSERT_TRUE(t);
  // The tenant keeps its id, owner, routes and key, and takes the name "after".
  EXPECT_EQ(t->name, "after");
  EXPECT_EQ(t->reseller_id, reseller_id);
  EXPECT_EQ(ListTenants().size(), 1u);
  EXPECT_EQ(ListDIDRoutes().size(), 1u);
  EXPECT_TRUE(key_named("key-before"));
  EXPECT_TRUE(model.has_site("after"));
  EXPECT_FALSE(model.has_site("before"));
  EXPECT_TRUE(model.sip.count("after"));
  EXPECT_FALSE(model.sip.count("before"));
  EXPECT_EQ(calls("firewall.Apply "), 1);
  EXPECT_EQ(pushes(reseller, "container-renamed"),
            (std::vector<json>{{{"uuid", id}, {"name", "before"}, {"before", "before"}, {"after", "after"}}}));
  EXPECT_TRUE(pushes(admin, "container-lost").empty());
  EXPECT_TRUE(pushes(admin, "container-found").empty());
  // Paired by name from now on.
  forget();
  // The next scan pairs by name, so no second rename.
  scan_containers();
  EXPECT_EQ(GetTenant(id)->name, "after");
  EXPECT_EQ(pushes(reseller, "container-renamed").size(), 1u);

  // A mark that names no single free container pairs nothing: the tenant is
  // lost as before.
  DeleteTenantRows(id);
  {
    std::lock_guard g(reporting.mutex);
    reporting.lxd.clear();
  }
  struct Case {
    const char* name;
    std::vector<std::string> marked;  // the containers that carry its mark
    std::string other;                // another stored tenant, running under this name
  };
  const Case cases[] = {
      {"two containers carry the mark (a copy)", {"after", "after-copy"}, ""},
      {"another stored tenant holds the name ignoring case", {"after"}, "After"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string lost = stored("lost" + std::to_string(++n));
    if (!c.other.empty()) {
      stored(c.other);
      report(c.other);
    }
    Reported r;
    r.created_for = lost;
    for (const std::string& name : c.marked) report(name, r);
    scan_containers();
    EXPECT_FALSE(GetTenant(lost)) << c.name;
    // Every tenant the case left, stored or adopted, is removed before the next case.
    for (const Tenant& left : ListTenants()) DeleteTenantRows(left.id);
    std::lock_guard g(reporting.mutex);
    reporting.lxd.clear();
  }
}

// While the gate says no (the previous server's helpers still run), a
// recorded task stays as it is and its tenant is left out of the scan; the
// first scan the gate lets through settles it.
TEST_F(Scan, NothingIsSettledWhileTheSettlementGateSaysNo) {
  std::string id = stored("acme", reseller_id);
  report("acme");
  RecordTenantTask(TenantTask{id, "stop", "acme", "", "res1", true, ""});
  int asked = 0;
  bool open = false;
  // Counts each time the gate is asked and answers open, which the test changes between scans.
  SetSettlementGate([&] {
    ++asked;
    return open;
  });
  for (int i = 0; i < 2; ++i) scan_containers();
  // Asked once per scan; while closed the task stays.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(ListTenantTasks().size(), 1u);
  open = true;
  scan_containers();
  // The gate is cleared before the checks so no later test sees it.
  SetSettlementGate(nullptr);
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(ListTenantTasks().empty());
  // Settling the stop leaves the tenant stored.
  EXPECT_TRUE(GetTenant(id));
}

}  // namespace
}  // namespace vo::testing
