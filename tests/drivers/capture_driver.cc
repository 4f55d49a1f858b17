// Serves the host adapter's captures and host facts through the hub, for the
// end-to-end tests of captures before the console action that starts them.
//
//   capture_driver [--capture-timeout-ms N] ADDRESS
//
// Prints "listening PORT", then "ready", then answers one JSON line per
// command line read from standard input:
//   start        {"id": ID} or {"error": TEXT}
//   stop ID      {"name": NAME, "path": PATH} or {"error": TEXT}
//   interfaces   [{"name", "mtu", "hardware_addr" (hex), "flags", "addrs"}] or {"error": TEXT}
//   facts        {"hostname", "fqdn", "memory", "processors"}
// It ends at the end of its input.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "app/host_adapters.h"
#include "core/log.h"
#include "core/util.h"
#include "drivers/driver_support.h"
#include "local/local_fs.h"
#include "local/local_shell.h"
#include "local/local_system.h"
#include "server/hub.h"

using namespace vo;

namespace {

ordered_json interfaces_json(System& system) {
  std::vector<NetworkInterface> interfaces;
  if (Error error = AsError([&] { interfaces = system.NetworkInterfaces(); })) {
    return ordered_json{{"error", error->message()}};
  }
  ordered_json out = ordered_json::array();
  for (const auto& iface : interfaces) {
    ordered_json flags = ordered_json::array();
    for (auto [bit, name] : {std::pair{NetworkInterface::kUp, "up"},
                             {NetworkInterface::kBroadcast, "broadcast"},
                             {NetworkInterface::kLoopback, "loopback"},
                             {NetworkInterface::kPointToPoint, "pointtopoint"},
                             {NetworkInterface::kMulticast, "multicast"},
                             {NetworkInterface::kRunning, "running"}}) {
      if (iface.flags & bit) flags.push_back(name);
    }
    ordered_json addrs = ordered_json::array();
    for (const auto& a : iface.addrs) addrs.push_back(a.text());
    out.push_back(ordered_json{{"name", iface.name},
                               {"mtu", iface.mtu},
                               {"hardware_addr", HexEncode(Bytes(iface.hardware_addr))},
                               {"flags", flags},
                               {"addrs", addrs}});
  }
  return out;
}

ordered_json answer(System& system, const std::string& line) {
  if (line == "start") {
    ordered_json reply;
    Try([&] {
      reply = ordered_json{{"id", system.StartDump()}};
    }).Catch([&](const WrappedError& e) {
      reply = ordered_json{{"error", e.message()}};
    });
    return reply;
  }
  if (line.rfind("stop ", 0) == 0) {
    CaptureDownload download;
    if (Error error = AsError([&] { download = system.StopDumpAndGetURL(line.substr(5)); })) {
      return ordered_json{{"error", error->message()}};
    }
    return ordered_json{{"name", download.name}, {"path", download.path}};
  }
  if (line == "interfaces") return interfaces_json(system);
  if (line == "facts") {
    return ordered_json{{"hostname", system.Hostname()},
                        {"fqdn", system.FQDN()},
                        {"memory", system.Memory()},
                        {"processors", system.Processors()}};
  }
  return ordered_json{{"error", "unknown command"}};
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1:0";
  std::chrono::milliseconds timeout = LocalSystem::kCaptureTimeout;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--capture-timeout-ms") == 0 && i + 1 < argc) {
      timeout = std::chrono::milliseconds(std::stol(argv[++i]));
    } else {
      address = argv[i];
    }
  }
  LocalShell local_shell;
  LocalFS local_fs;
  shell = &local_shell;
  fs = &local_fs;
  LocalSystem local_system(LocalSystem::kMeminfoPath, timeout, HubDownloads);
  host_system = &local_system;
  if (!drivers::started("capture_driver", [&] { std::printf("listening %u\n", hub().Open(address)); })) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::printf("%s\n", answer(local_system, line).dump().c_str());
    std::fflush(stdout);
  }
  hub().Stop();
  return 0;
}
