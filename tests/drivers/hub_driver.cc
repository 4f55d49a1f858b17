// Serves the hub alone, for the end-to-end tests of the hub before the
// executable's start-up wires it: listens on every address given, fills a few
// console actions with test behaviours, registers one-shot downloads and
// prints their paths.
//
//   hub_driver [--debug] [--callbacks N] ADDRESS...
//
// Prints "callback PATH" per download, then "listening ADDRESS PORT" per
// listener, then "ready". The test actions: "ping" replies success, "version"
// replies data {"hub":"driver"}, "reset-password" replies the secret data
// "NewSecret123", "events" returns an error, "cancel" raises a run-time fault,
// "search" pushes the event "test" to System Owners (nobody, without sessions),
// "authenticate" binds a session to the connection (whatever it is sent) and
// replies success.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log.h"
#include "drivers/driver_support.h"
#include "server/hub.h"

using namespace vo;

int main(int argc, char** argv) {
  std::vector<std::string> addresses;
  int callbacks = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--debug") == 0) {
      log::debug = true;
    } else if (std::strcmp(argv[i], "--callbacks") == 0 && i + 1 < argc) {
      callbacks = std::stoi(argv[++i]);
    } else {
      addresses.emplace_back(argv[i]);
    }
  }
  RegisterConsoleAction("ping", [](Request& request) { request.ReplyWithSuccess(); });
  RegisterConsoleAction("authenticate", [](Request& request) {
    {
      std::unique_lock lock(request.client()->mutex);
      request.client()->session_id = "driver-session";
    }
    request.ReplyWithSuccess();
  });
  RegisterConsoleAction("version", [](Request& request) { request.ReplyWithData(json{{"hub", "driver"}}); });
  RegisterConsoleAction("reset-password", [](Request& request) { request.ReplyWithSecretData("NewSecret123"); });
  RegisterConsoleAction("events", [](Request&) { throw NewError("events are not kept here"); });
  RegisterConsoleAction("cancel", [](Request&) {
    std::vector<int> none;
    throw NewError("%d", none.at(3));
  });
  RegisterConsoleAction("search", [](Request& request) {
    hub().NotifySystemOwners("test", ordered_json{{"x", 1}});
    request.ReplyWithSuccess();
  });
  for (int i = 0; i < callbacks; ++i) {
    auto path = hub().RegisterCallback(".pcap", [i](HttpResponse& response, const HttpRequest&) {
      response.set("Content-Type", "application/vnd.tcpdump.pcap");
      response.body() = "capture " + std::to_string(i);
    });
    std::printf("callback %s\n", path.c_str());
  }
  bool up = drivers::started("hub_driver", [&] {
    for (auto& address : addresses) std::printf("listening %s %u\n", address.c_str(), hub().Open(address));
  });
  if (!up) return 1;
  drivers::serve_until_killed();
}
