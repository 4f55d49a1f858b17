#include "local/helper_group.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/format.h"

extern char** environ;

namespace vo {

namespace {

std::atomic<pid_t> helper_group{0};
// This process's end of the holder's pipe (-1: none).
int holder_pipe = -1;
// Where this server's group is recorded (empty: not recorded).
std::string own_record;

// What /proc/PID/stat tells of a process: its state letter, process group
// and start time (clock ticks after boot).
struct process_stat {
  char state = '?';
  pid_t group = 0;
  pid_t session = 0;
  unsigned long long start = 0;
};

std::optional<process_stat> read_stat(const std::string& pid_text) {
  std::ifstream in("/proc/" + pid_text + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The name in parentheses may hold blanks and parentheses: the fields
  // begin after the last ")".
  size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  process_stat st;
  std::string skip;
  long long parent = 0, group = 0, session = 0;
  if (!(fields >> st.state >> parent >> group >> session)) return std::nullopt;
  // Fields 7 to 21, then the start time (field 22).
  for (int i = 7; i <= 21; ++i) {
    if (!(fields >> skip)) return std::nullopt;
  }
  if (!(fields >> st.start)) return std::nullopt;
  st.group = static_cast<pid_t>(group);
  st.session = static_cast<pid_t>(session);
  return st;
}

std::optional<process_stat> read_stat(pid_t pid) { return read_stat(std::to_string(pid)); }

bool has_ended(char state) { return state == 'Z' || state == 'X'; }

// A running process of the recorded group.
struct group_process {
  pid_t pid = 0;
  process_stat stat;
};

// The processes of group `group` that still run (a zombie has ended: its
// parent, gone with the killed server, leaves it to the host's reaper);
// nullopt when /proc cannot be read.
std::optional<std::vector<group_process>> group_members(pid_t group) {
  std::vector<group_process> found;
  DIR* dir = ::opendir("/proc");
  if (!dir) return std::nullopt;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::optional<process_stat> st = read_stat(std::string(entry->d_name));
    if (st && st->group == group && !has_ended(st->state)) found.push_back({std::atoi(entry->d_name), *st});
  }
  ::closedir(dir);
  return found;
}

// This boot of the host: the process numbers and start times of another
// boot name other processes.
std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  in >> id;
  return id;
}

// The record: "BOOT_ID HOLDER_PID HOLDER_START SERVER_PID SERVER_START
// SERVER_SESSION" (a record without the session, of an earlier version, is
// read with none).
struct group_record {
  std::string boot;
  pid_t holder = 0;
  unsigned long long holder_start = 0;
  pid_t server = 0;
  unsigned long long server_start = 0;
  pid_t server_session = 0;  // 0: not recorded
};

// The record in `path`; nullopt when there is none. Raises when it cannot be
// read or makes no sense.
std::optional<group_record> read_record(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    int e = errno;
    if (e != ENOENT) throw NewSystemError(e, "cannot read %s: %s", path, ErrnoText(e));
    return std::nullopt;
  }
  group_record r;
  long long holder = 0, server = 0, session = 0;
  std::string rest;
  bool read = static_cast<bool>(in >> r.boot >> holder >> r.holder_start >> server >> r.server_start);
  if (read && !(in >> session)) {
    session = 0;
    in.clear();
  }
  if (!read || (in >> rest) || holder <= 1 || server <= 1 || holder > 0x3fffffff || server > 0x3fffffff ||
      session < 0 || session > 0x3fffffff) {
    throw NewError("the helper group record %s is not one", path);
  }
  r.holder = static_cast<pid_t>(holder);
  r.server = static_cast<pid_t>(server);
  r.server_session = static_cast<pid_t>(session);
  return r;
}

// Raises when the record cannot be written.
void write_record(const std::string& path, const group_record& r) {
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << r.boot << ' ' << r.holder << ' ' << r.holder_start << ' ' << r.server << ' ' << r.server_start << ' '
        << r.server_session << '\n';
    out.flush();
    if (!out) throw NewError("cannot write %s", temporary);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    int e = errno;
    throw NewSystemError(e, "cannot rename %s: %s", temporary, ErrnoText(e));
  }
}

// Whether the recorded process is the one that runs under its number now.
bool same_process(pid_t pid, unsigned long long start) {
  std::optional<process_stat> st = read_stat(pid);
  return st && !has_ended(st->state) && st->start == start;
}

// The members of the recorded group that its server can have started.
std::vector<group_process> helpers_of(const group_record& r) {
  std::vector<group_process> helpers;
  for (const group_process& m : group_members(r.holder).value_or(std::vector<group_process>{})) {
    if (MayBeHelperOf(m.stat.start, m.stat.session, r.server_start, r.server_session)) helpers.push_back(m);
  }
  return helpers;
}

// Kills one process, unless its number names another process by now.
void kill_member(const group_process& m) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, m.pid, 0));
  if (fd < 0) {
    // A kernel without process descriptors: the number is checked just before.
    if (errno == ENOSYS) {
      std::optional<process_stat> now = read_stat(m.pid);
      if (now && now->start == m.stat.start && now->group == m.stat.group) ::kill(m.pid, SIGKILL);
    }
    return;  // ended meanwhile
  }
  std::optional<process_stat> now = read_stat(m.pid);
  if (now && now->start == m.stat.start && now->group == m.stat.group) {
    (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
  }
  ::close(fd);
}

// Kills the processes of the recorded group that its server can have started,
// and waits until none of them runs.
void end_group(const group_record& r, std::chrono::milliseconds bound, HelperSweep& sweep) {
  std::optional<process_stat> holder = read_stat(r.holder);
  // The holder's number held by another process now: our group had ended
  // before that process took the number.
  if (holder && !has_ended(holder->state) && (holder->start != r.holder_start || holder->group != r.holder)) return;
  std::vector<group_process> helpers = helpers_of(r);
  sweep.found = static_cast<int>(helpers.size());
  if (helpers.empty()) return;
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Again at each turn: a helper may have started a child meanwhile.
    for (const group_process& m : helpers) kill_member(m);
    helpers = helpers_of(r);
    if (helpers.empty()) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  sweep.ended = false;
  sweep.error = NewError("%d helper processes of the previous server still run after %d ms", helpers.size(),
                         static_cast<int>(bound.count()));
}

// Starts the holder as the leader of a new group: `cat` reading a pipe whose
// other end only this process holds (close-on-exec, so no helper inherits
// it), writing to /dev/null. It ends when this process ends, however it ends,
// and leaves no process behind; the group lives on while a helper of it runs.
// Its pid; raises when it cannot start.
pid_t start_holder() {
  const char* candidates[] = {"/usr/bin/cat", "/bin/cat"};
  const char* path = nullptr;
  for (const char* c : candidates) {
    if (::access(c, X_OK) == 0) {
      path = c;
      break;
    }
  }
  if (!path) throw NewError("no cat program to hold the helper group");
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    int e = errno;
    throw NewSystemError(e, "cannot make the helper group's pipe: %s", ErrnoText(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  int rc = posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
  for (int fd = 1; fd < 3 && rc == 0; ++fd)
    rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attributes, 0);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &none);
  if (rc == 0)
    rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  char name[] = "vo-didize-helpers";
  char* argv[] = {name, nullptr};
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, path, &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[0]);
  if (rc != 0) {
    ::close(ends[1]);
    throw NewSystemError(rc, "cannot start the helper group holder: %s", ErrnoText(rc));
  }
  if (holder_pipe >= 0) ::close(holder_pipe);
  holder_pipe = ends[1];
  return pid;
}

}  // namespace

HelperSweep TakeOverHelperGroup(const std::string& record_path, std::chrono::milliseconds bound) {
  HelperSweep sweep;
  std::optional<group_record> previous;
  sweep.error = AsError([&] { previous = read_record(record_path); });
  if (previous) {
    if (previous->server != ::getpid() && same_process(previous->server, previous->server_start)) {
      // Another server still runs on this state folder: its helpers are its own.
      sweep.running = true;
      return sweep;
    }
    // After a reboot nothing of the previous server runs.
    if (previous->boot == boot_id()) end_group(*previous, bound, sweep);
  }
  if (!sweep.ended) return sweep;  // the record stays for the next start

  pid_t holder = -1;
  Error error = AsError([&] {
    holder = start_holder();
    std::optional<process_stat> holder_stat = read_stat(holder);
    std::optional<process_stat> self = read_stat(::getpid());
    if (!holder_stat || !self) throw NewError("cannot read the start time of the helper group");
    write_record(record_path, {boot_id(), holder, holder_stat->start, ::getpid(), self->start, self->session});
    helper_group.store(holder);
    own_record = record_path;
  });
  if (error) {
    if (holder > 0) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
      ::close(holder_pipe);
      holder_pipe = -1;
    }
    // Both failures, the record's first; the first errno is the error's.
    sweep.error = sweep.error ? NewError("%v; %v", *sweep.error, *error) : error;
  }
  return sweep;
}

pid_t HelperGroupID() { return helper_group.load(); }

void EndHelperGroup() {
  pid_t group = helper_group.exchange(0);
  if (group <= 0) return;
  ::close(holder_pipe);
  holder_pipe = -1;
  ::kill(-group, SIGKILL);
  ::waitpid(group, nullptr, 0);
  // Nothing of this group runs now: the record would only name a number
  // that another group may take later.
  if (!own_record.empty()) {
    // A record that cannot be read is no longer ours to remove.
    std::optional<group_record> recorded;
    (void)AsError([&] { recorded = read_record(own_record); });
    if (recorded && recorded->server == ::getpid() && recorded->holder == group) std::remove(own_record.c_str());
    own_record.clear();
  }
}

bool MayBeHelperOf(unsigned long long process_start, pid_t process_session, unsigned long long server_start,
                   pid_t server_session) {
  if (process_start < server_start) return false;
  return server_session == 0 || process_session == server_session;
}

}  // namespace vo
