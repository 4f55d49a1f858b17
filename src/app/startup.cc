#include "app/startup.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "app/client_modes.h"
#include "app/host_adapters.h"
#include "app/state_lock.h"
#include "console/all_actions.h"
#include "core/format.h"
#include "core/log.h"
#include "core/options.h"
#include "core/util.h"
#include "host/system.h"
#include "local/helper_group.h"
#include "server/hub.h"
#include "server/sessions.h"
#include "store/db.h"
#include "store/init.h"
#include "store/settings.h"
#include "tenants/recovery.h"
#include "tenants/scan.h"
#include "tenants/tenant_address.h"

namespace vo {

namespace {

void write_to(FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// The longest start-up waits for the previous server's helpers to end, and
// the longest a later scan waits when some still ran.
constexpr std::chrono::seconds kPreviousHelpersWait{10};
constexpr std::chrono::seconds kPreviousHelpersRetryWait{2};

// Ends the whole process at once, from any thread: the other threads (the
// other listener, the scheduler) go down with it, and no static object is
// destroyed under their feet. A clean end: this server's helpers are ended
// and their group's record removed.
[[noreturn]] void end_process(int status) {
  EndHelperGroup();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

// A listener on its own thread; when it cannot open or stops serving, the
// process ends with its error.
void start_listener(const std::string& address, ListenerKind kind) {
  std::thread([address, kind] {
    Try([&] { hub().Listen(address, kind); }).Catch([](const WrappedError& e) {
      write_to(stderr, e.message() + "\n");
      end_process(2);
    });
  }).detach();
}

// The signals that stop the server cleanly (the service manager's stop, an
// interrupt); blocked in every thread from start-up on, taken by the main
// thread alone.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Until a stop signal: then this server's helpers are ended, their record
// removed, and the process ends by that signal, as without the wait.
[[noreturn]] void block_until_stopped() {
  sigset_t set = stop_signals();
  int stop = 0;
  while (::sigwait(&set, &stop) != 0) {
  }
  EndHelperGroup();
  std::fflush(stdout);
  std::fflush(stderr);
  ::signal(stop, SIG_DFL);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(stop);
  ::_exit(128 + stop);
}

// The command line, help, the scan interval and the client
// modes. Returns the exit status when the process ends here.
std::optional<int> read_command_line(const std::string& program, const std::vector<std::string>& args,
                                     CommandLine& options) {
  auto [parsed, parse_error] = ParseCommandLine(args);
  if (parse_error) {
    write_to(stderr, parse_error->message() + "\n" + UsageText(program));
    write_to(stdout, parse_error->message() + "\n");
    return 2;
  }
  options = std::move(parsed);
  if (options.help) {
    write_to(stderr, UsageText(program));
    return 0;
  }
  return RunClientMode(options, program);
}

// Every connection is a descriptor: the soft limit (often 1,024) goes up to the
// hard one, which only root could raise further.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log::Warn({{"error", std::string(std::strerror(errno))}}, "cannot raise the limit of open files");
  }
}

// The structured logger on standard output, the debug flag.
void start_logs(const CommandLine& options) {
  log::SetStructuredOutput(stdout);
  log::debug = options.debug;
}

// The database file, the start record, the store's start-up
// transaction, the administration key and the session idle timeout. Returns
// the exit status when the process ends here.
std::optional<int> open_store(const CommandLine& options) {
  if (options.positionals.empty()) {
    write_to(stdout, "E: database file name is not specified.\n");
    return 1;
  }
  log::Info(ordered_json{{"Git_revision", git_revision}});
  // SQLite's texts name no file ("unable to open database file", "file is
  // not a database"): the database's path goes before them.
  const std::string& database = options.positionals[0];
  if (Error e = AsError([&] { Init(database); })) {
    write_to(stderr, Format("database %s: %s\n", database, e->message()));
    return 2;
  }
  // Without the key the actions that need the administration proof can only
  // refuse; the server keeps its other duties.
  if (Error e = AsError([] { Util::SetAdminKey(ReadAdminKey(AdminKeyPath())); })) {
    log::Error(ordered_json{{"error", e->message()}}, "cannot read the administration key");
  }
  std::map<std::string, std::string> settings;
  if (Error e = AsError([&] { settings = ListSettings(); })) {
    write_to(stderr, Format("database %s: %s\n", database, e->message()));
    return 2;
  }
  if (auto it = settings.find("session_timeout"); it != settings.end()) {
    session_idle_timeout = SessionTimeoutFromSetting(it->second, session_idle_timeout);
  }
  return std::nullopt;
}

// Whether no helper of the previous server runs any more; until then no
// tenant task is settled (a helper still running could act after the
// settlement), and each scan tries again to end them.
std::atomic<bool> previous_helpers_ended{false};

// The helper processes a killed server left running are ended (waited for at
// most `wait`) before anything is settled, and this server's helpers start in
// a group of their own (local/helper_group.h). The ERROR record of helpers
// that still run is written once.
bool end_previous_helpers(std::chrono::seconds wait) {
  static bool reported = false;
  HelperSweep sweep = TakeOverHelperGroup(db->state_dir + "/helper-group", wait);
  if (sweep.found > 0 && sweep.ended) {
    log::Info(ordered_json{{"helpers", sweep.found}}, "ended the helper processes of the previous server");
  }
  if (sweep.running && !reported) {
    log::Error(ordered_json{}, "another server runs on this state folder; its helper processes are left running");
  }
  if (sweep.error && (!reported || sweep.ended)) {
    log::Error(ordered_json{{"error", sweep.error->message()}},
               "cannot end the helper processes of the previous server");
  }
  bool ended = sweep.ended && !sweep.running;
  if (!ended && !reported) {
    log::Error(ordered_json{}, "the interrupted tenant tasks are not settled while the previous server's helpers run");
  }
  reported = reported || !ended;
  previous_helpers_ended = ended;
  return ended;
}

// The scans' settlement gate: settled once the previous helpers have ended.
bool previous_helpers_gone() { return previous_helpers_ended || end_previous_helpers(kPreviousHelpersRetryWait); }

// The sessions behind every connection's user, and the console actions in
// their table, and the integration API's handler; done before any listener
// serves.
void fill_action_tables() {
  InstallSessions();
  RegisterAllConsoleActions(tenant_operations());
  InstallApi(tenant_operations());
}

// The bridge's addresses, then the loopback listener and the
// bridge listener on the bridge's first IPv4 address. Returns the exit status
// when the bridge cannot be read (no listener has started then).
std::optional<int> start_listeners() {
  std::vector<std::string> addresses;
  if (Error address_error = AsError([&] { addresses = host_system->GetIPAddresses("lxdbr0"); })) {
    write_to(stderr, Format("E: %v\n", *address_error));
    return 1;
  }
  start_listener("127.0.0.1:8080", ListenerKind::kLocal);
  // A bridge without an IPv4 address leaves the loopback listener serving alone.
  if (addresses.empty()) {
    write_to(stderr, "E: interface lxdbr0 has no IPv4 address; serving 127.0.0.1:8080 only\n");
  } else {
    start_listener(addresses[0] + ":8081", ListenerKind::kTenants);
  }
  return std::nullopt;
}

}  // namespace

// The process-wide tables and singletons exist before the command line is
// read: each is a static object of its layer, constant or empty at load time,
// in this order of meaning: the pending confirmations of the settings actions,
// `app_table` (store/app_table.h), `role_names` and `role_permissions`, the
// running captures of the host facts adapter, the task map, the store object
// `db` with its patch table and empty session map (store/db.h), the hub's
// connection and callback maps (`hub()`, server/hub.h, made on first use when
// the listeners start), the console action table and the integration API's
// action table. None depends on another at load time, so the order in which
// the C++ run time builds them is not observable.
//
// The host adapters are installed first (making them touches nothing on the
// host): the client modes read the administration key through `fs`.
int Main(int argc, char** argv) {
  const std::string program = argc > 0 && argv[0] ? argv[0] : "vo-didize";
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  InstallHostAdapters();

  CommandLine options;
  if (std::optional<int> status = read_command_line(program, args, options)) return *status;
  // Before any thread starts, so that every thread inherits the mask.
  sigset_t stops = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  start_logs(options);
  raise_descriptor_limit();
  // One server per state folder, before any row is read.
  if (std::string refused = LockStateFolder(db->state_dir); !refused.empty()) {
    write_to(stderr, "E: " + refused + "; this server ends\n");
    return 1;
  }
  if (std::optional<int> status = open_store(options)) return *status;
  // After the start record, so that a daemon out of reach is said after it;
  // every container operation fails, saying why, until the daemon is back.
  // Start-up goes on.
  ConnectContainerAdapter();
  end_previous_helpers(kPreviousHelpersWait);
  SetSettlementGate(previous_helpers_gone);
  fill_action_tables();
  // The creations a killed process left are recorded with its other
  // unfinished tenant tasks; the first scan settles them all before it
  // compares, and it is queued here, before any request can queue a task.
  RecordInterruptedCreations();
  // The bridge listener's per-address bounds know the tenants' stored
  // addresses before it serves, so a peer's key does not change under it
  // when the first scan gives them.
  PublishTenantAddresses();
  // The scan scheduler. It is stopped (its running scan waited for)
  // when Main returns, before any process-wide object is destroyed.
  ScanScheduler scans(tenant_operations().queue(), options.scan);
  scans.schedule_scan();
  scans.Start();
  if (std::optional<int> status = start_listeners()) {
    EndHelperGroup();
    return *status;
  }
  // The listeners serve until the process is stopped, killed or one of them fails.
  block_until_stopped();
}

}  // namespace vo
