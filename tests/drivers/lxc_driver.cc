// lxc_driver OPERATION [ARGS...]: runs one operation of the container adapter
// against the local LXD (real Shell, InitLXC as at start-up) and prints one
// JSON object on standard output:
//   {"init_error": text or null, "result": ..., "error": text or null,
//    "exit_code": N (only for a helper failure), "stderr": text (idem)}
// Operations:
//   create NAME IMAGE DISK MEMORY CPU | limits NAME DISK MEMORY CPU
//   start NAME | stop NAME | remove NAME
//   container NAME | containers | running NAME | ip NAME
//   images | valid IMAGE | pool
//   exec NAME COMMAND [ARGS...]      -> {"code", "output", "error"}
//   system-name | serial | version | extensions | va-minutes | local-auth NAME
//   metric NAME METRIC | set-system-name NAME TEXT | push-key NAME KEY_NAME KEY
//   facts NAME va|no-va [METRIC...]  -> TenantFacts: {"system-name", "serial",
//                                       "version", "extensions", "metrics", "va-minutes"}
//   configured NAME | configure NAME | proxy-cfg NAME DOMAIN
//   provision NAME DOMAIN | centos NAME | debian NAME | upgrade NAME
//   install NAME PACKAGE | uninstall NAME PACKAGE | package NAME PACKAGE | rename OLD NEW
// "configured", "configure" and "rename" are the tenant operations' steps
// (tenants/configure.h) over the adapters: the web front's site link, the
// container adapter and the SIP proxy, which is the real one (the sandbox's
// MariaDB and Kamailio); "configure" reads a store of its own, fresh and
// without tenants (drivers/driver_store.h).
// Environment: VO_FQDN2 the store's second host domain; VO_DRIVER_LOG receives
// the structured log (else standard error); VO_DEBUG=1 switches the debug lines on; VO_ADDRESS_WAIT_MS shortens
// Configure's wait for the tenant's address.
// Exit status 0 whatever the operation gave; 2 for a usage error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/host_adapters.h"
#include "core/log.h"
#include "drivers/driver_store.h"
#include "drivers/driver_support.h"
#include "host/apache.h"
#include "host/lxc.h"
#include "local/local_lxc.h"
#include "store/db.h"
#include "tenants/configure.h"

using namespace vo;
using vo::drivers::error_json;
using vo::drivers::ojson;

namespace {

ojson record(const LxdInstance& c) {
  ojson network = ojson::object();
  for (const auto& [iface, info] : c.state.network) {
    ojson addresses = ojson::array();
    for (const auto& a : info.addresses) {
      addresses.push_back({{"family", a.family}, {"address", a.address}, {"scope", a.scope}});
    }
    network[iface] = {{"addresses", addresses}};
  }
  ojson devices = ojson::object();
  for (const auto& [name, d] : c.devices) devices[name] = {{"path", d.path}, {"size", d.size}};
  return {{"name", c.name},
          {"status", c.status},
          {"state", {{"network", network}}},
          {"config", {{"limits.cpu.allowance", c.config.cpu_allowance}, {"limits.memory", c.config.memory}}},
          {"devices", devices},
          {"ip4", c.IP4Address()},
          {"cpu", c.CPULimit()},
          {"memory", c.MemoryLimit()},
          {"disk", c.DiskspaceLimit()}};
}

[[noreturn]] void usage() {
  std::cerr << "usage: lxc_driver create|limits|start|stop|remove|container|containers|running|ip|images|valid|pool"
               " ARGS...\n";
  std::exit(2);
}

double number(const std::string& text) {
  try {
    return std::stod(text);
  } catch (...) {
    usage();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) usage();
  auto want = [&](size_t n) {
    if (a.size() != n + 1) usage();
  };

  InstallHostAdapters();
  if (const char* fqdn2 = std::getenv("VO_FQDN2")) db->fqdn2 = fqdn2;
  FILE* structured = nullptr;
  if (const char* path = std::getenv("VO_DRIVER_LOG")) structured = std::fopen(path, "a");
  log::SetStructuredOutput(structured ? structured : stderr);
  if (const char* debug = std::getenv("VO_DEBUG")) log::debug = std::string(debug) == "1";
  Error init = InitLXC();
  auto* local = dynamic_cast<LocalLXC*>(lxc);
  if (const char* wait = std::getenv("VO_ADDRESS_WAIT_MS")) {
    local->set_address_wait(std::chrono::milliseconds(std::atoll(wait)));
  }

  ojson out;
  out["init_error"] = error_json(init);
  out["result"] = nullptr;
  out["error"] = nullptr;
  const std::string& op = a[0];
  drivers::run_reporting(out, [&] {
    if (op == "create") {
      want(5);
      lxc->Create(a[1], a[2], number(a[3]), number(a[4]), number(a[5]));
    } else if (op == "limits") {
      want(4);
      lxc->SetResourceLimit(a[1], number(a[2]), number(a[3]), number(a[4]));
    } else if (op == "start") {
      want(1);
      lxc->Start(a[1]);
    } else if (op == "stop") {
      want(1);
      lxc->Stop(a[1]);
    } else if (op == "remove") {
      want(1);
      lxc->Remove(a[1]);
    } else if (op == "container") {
      want(1);
      out["result"] = record(lxc->Instance(a[1]));
    } else if (op == "containers") {
      want(0);
      ojson list = ojson::array();
      for (const auto& c : lxc->Instances()) list.push_back(record(c));
      out["result"] = list;
    } else if (op == "running") {
      want(1);
      out["result"] = lxc->IsRunning(a[1]);
    } else if (op == "ip") {
      want(1);
      out["result"] = lxc->IP4Address(a[1]);
    } else if (op == "images") {
      want(0);
      ojson images = ojson::object();
      for (const auto& [alias, i] : lxc->Images()) {
        images[alias] = {{"fingerprint", i.fingerprint},
                         {"description", i.description},
                         {"version", i.version},
                         {"architecture", i.architecture},
                         {"kind", i.kind},
                         {"size", i.size}};
      }
      out["result"] = images;
    } else if (op == "valid") {
      want(1);
      out["result"] = lxc->ValidImage(a[1]);
    } else if (op == "pool") {
      want(0);
      out["result"] = lxc->PhysicalDiskspace();
    } else if (op == "exec") {
      if (a.size() < 3) usage();
      ExecResult r = lxc->ExecCommand(a[1], std::vector<std::string>(a.begin() + 2, a.end()));
      out["result"] = {{"code", r.code}, {"output", r.output}, {"error", error_json(r.error)}};
    } else if (op == "system-name" || op == "serial" || op == "version") {
      want(1);
      out["result"] = op == "system-name" ? lxc->SystemName(a[1])
                      : op == "serial"    ? lxc->SerialNumber(a[1])
                                          : lxc->VersionNumber(a[1]);
    } else if (op == "extensions") {
      want(1);
      out["result"] = lxc->Extensions(a[1]);
    } else if (op == "va-minutes") {
      want(1);
      out["result"] = lxc->GetVADurationMinutes(a[1]);
    } else if (op == "local-auth") {
      want(1);
      out["result"] = lxc->TenantHasLocalAuth(a[1]);
    } else if (op == "metric") {
      want(2);
      out["result"] = lxc->GetMetric(a[1], a[2]);
    } else if (op == "facts") {
      if (a.size() < 3 || (a[2] != "va" && a[2] != "no-va")) usage();
      RunningTenantFacts f = lxc->TenantFacts(a[1], std::vector<std::string>(a.begin() + 3, a.end()), a[2] == "va");
      out["result"] = {{"system-name", f.system_name}, {"serial", f.serial},   {"version", f.version},
                       {"extensions", f.extensions},   {"metrics", f.metrics}, {"va-minutes", f.va_minutes}};
    } else if (op == "set-system-name") {
      want(2);
      lxc->SetSystemName(a[1], a[2]);
    } else if (op == "push-key") {
      want(3);
      lxc->PushAPIKeyToTenant(a[1], a[2], a[3]);
    } else if (op == "configured") {
      want(1);
      out["result"] = apache->HasSite(a[1]);
    } else if (op == "configure") {
      want(1);
      // Destroyed at exit, which removes its directory.
      static drivers::DriverStore store;
      ConfigureTenant(a[1]);
    } else if (op == "proxy-cfg") {
      want(2);
      out["error"] = error_json(AsError([&] { local->PBXProxyCfg(a[1], a[2]); }));
    } else if (op == "provision") {
      want(2);
      lxc->UpdateProvisionHost(a[1], a[2]);
    } else if (op == "centos" || op == "debian") {
      want(1);
      out["result"] = op == "centos" ? lxc->IsCentOS(a[1]) : lxc->IsDebian(a[1]);
    } else if (op == "upgrade") {
      want(1);
      lxc->Upgrade(a[1]);
    } else if (op == "install" || op == "uninstall") {
      want(2);
      op == "install" ? lxc->InstallPackage(a[1], a[2]) : lxc->RemovePackage(a[1], a[2]);
    } else if (op == "package") {
      want(2);
      PackageRead read = lxc->ReadPackage(a[1], a[2]);
      const char* states[] = {"installed", "absent", "unmanaged", "unreadable"};
      out["result"] = states[static_cast<int>(read.state)];
      if (read.error) out["reason"] = read.error->message();
    } else if (op == "rename") {
      want(2);
      RenameTenantContainer(a[1], a[2]);
    } else {
      usage();
    }
  });
  std::cout << out.dump(-1, ' ', false, ojson::error_handler_t::replace) << "\n";
  return 0;
}
