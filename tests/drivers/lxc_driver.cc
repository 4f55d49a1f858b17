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
// Exit status 0 whatever the operation gave; 2 for a usage error.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "local/local_lxc.h"
#include "local/local_shell.h"
#include "host/lxc.h"
#include "host/shell.h"

using namespace vo;
using ojson = nlohmann::ordered_json;

namespace {

ojson record(const container& c) {
  ojson network = ojson::object();
  for (const auto& [iface, info] : c.State.Network) {
    ojson addresses = ojson::array();
    for (const auto& a : info.Addresses) {
      addresses.push_back({{"family", a.Family}, {"address", a.Address}, {"scope", a.Scope}});
    }
    network[iface] = {{"addresses", addresses}};
  }
  ojson devices = ojson::object();
  for (const auto& [name, d] : c.Devices) devices[name] = {{"path", d.Path}, {"size", d.Size}};
  return {{"name", c.Name},
          {"status", c.Status},
          {"state", {{"network", network}}},
          {"config", {{"limits.cpu.allowance", c.Config.CPUAllowance}, {"limits.memory", c.Config.Memory}}},
          {"devices", devices},
          {"ip4", c.IP4Address()},
          {"cpu", c.CPULimit()},
          {"memory", c.MemoryLimit()},
          {"disk", c.DiskspaceLimit()}};
}

[[noreturn]] void usage() {
  std::cerr
      << "usage: lxc_driver create|limits|start|stop|remove|container|containers|running|ip|images|valid|pool"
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

  LocalShell local_shell;
  shell = &local_shell;
  Error init = InitLXC();

  ojson out;
  out["init_error"] = init ? ojson(init->message()) : ojson();
  out["result"] = nullptr;
  out["error"] = nullptr;
  const std::string& op = a[0];
  try {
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
      out["result"] = record(lxc->Container(a[1]));
    } else if (op == "containers") {
      want(0);
      ojson list = ojson::array();
      for (const auto& c : lxc->Containers()) list.push_back(record(c));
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
    } else {
      usage();
    }
  } catch (const ShellError& e) {
    out["error"] = e.what();
    out["exit_code"] = e.ExitCode();
    out["stderr"] = e.Stderr();
  } catch (const std::exception& e) {
    out["error"] = e.what();
  }
  std::cout << out.dump() << "\n";
  return 0;
}
