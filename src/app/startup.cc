#include "app/startup.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "auth/actions.h"
#include "console/tenants.h"
#include "app/client_modes.h"
#include "app/host_adapters.h"
#include "console/confirmations.h"
#include "console/did_routing.h"
#include "console/resellers.h"
#include "console/settings.h"
#include "console/system_info.h"
#include "core/log.h"
#include "core/options.h"
#include "core/util.h"
#include "server/sessions.h"
#include "server/ws.h"
#include "store/init.h"
#include "store/settings.h"

namespace vo {

namespace {

void write_to(FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Ends the whole process at once, from any thread: the other threads (the
// other listener, the scheduler) go down with it, and no static object is
// destroyed under their feet.
[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

// A listener on its own thread; when it cannot open or stops serving, the
// process ends with its error.
void start_listener(const std::string& address) {
  std::thread([address] {
    Try([&] { hub().Listen(address); }).Catch([](const WrappedError& e) {
      write_to(stderr, e.message() + "\n");
      end_process(2);
    });
  }).detach();
}

[[noreturn]] void block_forever() {
  for (;;) ::pause();
}

}  // namespace

// The process-wide tables and singletons exist before the command line is
// read: each is a static object of its layer, constant or empty at load time,
// in this order of meaning: the pending confirmations of the settings actions,
// `app_table` (store/app_table.h), `role_names` and `role_permissions`, the
// running captures of the host facts adapter, the task map, the store object
// `db` with its patch table and empty session map (store/db.h), the hub's
// connection and callback maps (`hub()`, server/ws.h, made on first use when
// the listeners start), the console action table and the integration API's
// action table. None depends on another at load time, so the order in which
// the C++ run time builds them is not observable.
int Main(int argc, char** argv) {
  const std::string program = argc > 0 && argv[0] ? argv[0] : "vo-didize";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  // 1. The command line.
  auto [options, parse_error] = ParseCommandLine(args);
  if (parse_error) {
    write_to(stderr, parse_error->message() + "\n" + UsageText(program));
    write_to(stdout, parse_error->message() + "\n");
    return 2;
  }
  // 2. Help.
  if (options.help) {
    write_to(stderr, UsageText(program));
    return 0;
  }
  // 3. The scan interval.
  scan_interval = options.scan;
  // 4. The client modes.
  if (std::optional<int> status = RunClientMode(options, program)) return *status;
  // 5. The structured logger (standard output).
  log::SetStructuredOutput(stdout);
  // 6. The debug flag.
  log::debug = options.debug;
  // 7. The container daemon. A failure is the reason every later container
  // operation gives; start-up goes on.
  InstallHostAdapters();
  ConnectContainerAdapter();
  // 8. The database file.
  if (options.positionals.empty()) {
    write_to(stdout, "E: database file name is not specified.\n");
    return 1;
  }
  const std::string& fname = options.positionals[0];
  // 9. The start record.
  log::Info(ordered_json{{"Git_revision", git_revision}});
  // 10. The store's start-up transaction.
  if (Error e = AsError([&] { Init(fname); })) {
    write_to(stderr, e->message() + "\n");
    return 2;
  }
  // 11. The administration key for the local administration proof. Without it
  // the actions that need the proof can only refuse.
  if (Error e = AsError([] { Util::SetAdminKey(ReadAdminKey(AdminKeyPath())); })) {
    log::Error(ordered_json{{"error", e->message()}}, "cannot read the administration key");
  }
  // 12. The session idle timeout from the settings, read this once.
  std::map<std::string, std::string> settings;
  if (Error e = AsError([&] { settings = ListSettings(); })) {
    write_to(stderr, e->message() + "\n");
    return 2;
  }
  if (auto it = settings.find("session_timeout"); it != settings.end()) {
    session_idle_timeout = SessionTimeoutFromSetting(it->second, session_idle_timeout);
  }
  // The sessions behind every connection's user, and the console actions in
  // their table, before any listener serves.
  InstallSessions();
  RegisterAuthActions();
  RegisterTenantActions(actions());
  RegisterResellerActions();
  RegisterDIDRoutingActions();
  RegisterSettingsActions();
  RegisterConfirmationActions();
  RegisterSystemInfoActions();
  InstallApi(actions());
  // 13. No container scan is started: the scan interval is only kept.
  // 14. The bridge's addresses.
  auto [addresses, address_error] = GetIPAddresses("lxdbr0");
  if (address_error) {
    write_to(stderr, Format("E: %v\n", *address_error));
    return 1;
  }
  // 15. The loopback listener.
  start_listener("127.0.0.1:8080");
  // 16. The bridge listener, on its first IPv4 address. A bridge without one
  // leaves the loopback listener serving alone.
  if (addresses.empty()) {
    write_to(stderr, "E: interface lxdbr0 has no IPv4 address; serving 127.0.0.1:8080 only\n");
  } else {
    start_listener(addresses[0] + ":8081");
  }
  // 17. The listeners serve until the process is killed or one of them fails.
  block_forever();
}

}  // namespace vo
