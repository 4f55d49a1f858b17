#include "local/local_shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "core/log.h"
#include "local/helper_group.h"

extern char** environ;

namespace vo {

namespace {

constexpr size_t kChunk = 64 * 1024;
// The most a combined run keeps of each capture, so that a program whose
// output someone else chooses cannot grow this process.
constexpr size_t kCombinedCap = 5242880;

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

std::string signal_text(int signal_number) {
  const char* description = sigdescr_np(signal_number);
  if (!description) return "signal " + std::to_string(signal_number);
  std::string text(description);
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// A program that did not start; `errno_value` that of the failed system call, if any.
ShellError start_error(std::string text, int errno_value = 0) {
  return ShellError(std::move(text), 0, "", errno_value);
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The file that `program` names: itself when it holds a "/", else the first
// executable file of that name in the search path's directories.
std::optional<std::string> look_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string dirs(path);
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// Connects a child's descriptor `target` to `source`; dup2 leaves a
// descriptor that is already in place close-on-exec, so that case clears it.
void child_connect(int source, int target) {
  if (source == target) {
    ::fcntl(target, F_SETFD, 0);
  } else {
    ::dup2(source, target);
  }
}

// A pipe whose two ends are close-on-exec; false with errno set on failure.
bool make_pipe(int ends[2]) { return ::pipe2(ends, O_CLOEXEC) == 0; }

std::string join_args(const Args& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

// Writes `input` to the child while reading its outputs until each is closed.
// Standard output goes to `out`; standard error to `err` and, when
// `err_into_out`, to `out` as well in order of arrival. Each of the two keeps
// at most `cap` bytes; the rest is read and dropped, so the child never blocks.
void pump(ChildProcess& child, const std::string& input, std::string& out, std::string& err, bool err_into_out,
          size_t cap) {
  // A child that stops reading must not end this process with SIGPIPE: the
  // signal is blocked in this thread and a pending one taken back afterwards.
  sigset_t pipe_set, old_mask;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  bool broken_pipe = false;

  size_t written = 0;
  if (child.stdin_fd >= 0 && input.empty()) close_fd(child.stdin_fd);
  std::vector<char> buffer(kChunk);
  while (child.stdin_fd >= 0 || child.stdout_fd >= 0 || child.stderr_fd >= 0) {
    pollfd fds[3];
    int count = 0;
    int in_index = -1, out_index = -1, err_index = -1;
    if (child.stdin_fd >= 0) {
      in_index = count;
      fds[count++] = {child.stdin_fd, POLLOUT, 0};
    }
    if (child.stdout_fd >= 0) {
      out_index = count;
      fds[count++] = {child.stdout_fd, POLLIN, 0};
    }
    if (child.stderr_fd >= 0) {
      err_index = count;
      fds[count++] = {child.stderr_fd, POLLIN, 0};
    }
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (in_index >= 0 && fds[in_index].revents) {
      size_t n = std::min(kChunk, input.size() - written);
      ssize_t r = ::write(child.stdin_fd, input.data() + written, n);
      if (r > 0) {
        written += static_cast<size_t>(r);
        if (written == input.size()) close_fd(child.stdin_fd);
      } else if (r < 0 && errno != EAGAIN && errno != EINTR) {
        if (errno == EPIPE) broken_pipe = true;
        close_fd(child.stdin_fd);
      }
    }
    auto drain = [&](int index, int& fd, bool is_err) {
      if (index < 0 || !fds[index].revents) return;
      ssize_t r = ::read(fd, buffer.data(), buffer.size());
      if (r > 0) {
        auto keep = [&](std::string& sink) {
          sink.append(buffer.data(), std::min(static_cast<size_t>(r), cap - std::min(cap, sink.size())));
        };
        if (is_err) {
          keep(err);
          if (err_into_out) keep(out);
        } else {
          keep(out);
        }
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        close_fd(fd);
      }
    };
    drain(out_index, child.stdout_fd, false);
    drain(err_index, child.stderr_fd, true);
  }
  close_fd(child.stdin_fd);
  close_fd(child.stdout_fd);
  close_fd(child.stderr_fd);

  if (broken_pipe && !sigismember(&old_mask, SIGPIPE)) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

enum class Streams { kCombined, kSeparate, kStderrOnly };

std::pair<std::string, ShellResult> run(const std::optional<std::string>& stdin_data, const std::string& program,
                                        const Args& args, Streams streams) {
  log::Debug("exec %s %s", program, [&] { return join_args(args); });
  SpawnOptions options;
  options.stdin_pipe = stdin_data.has_value();
  options.stdout_pipe = streams != Streams::kStderrOnly;
  options.stderr_pipe = true;
  ChildProcess child;
  try {
    child = StartProcess(program, args, options);
  } catch (const ShellError& start_failure) {
    return {"", start_failure};
  }
  std::string out, err;
  const bool combined = streams == Streams::kCombined;
  pump(child, stdin_data ? *stdin_data : std::string(), out, err, combined,
       combined ? kCombinedCap : std::numeric_limits<size_t>::max());
  return {std::move(out), WaitProcess(child.pid, std::move(err))};
}

// The descriptors a child starts with: both ends of each pipe, and /dev/null
// for a standard stream without a pipe. `report` carries exec's errno back.
struct ChildPipes {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  int null_fd = -1;

  void close_all() {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1], &report[0], &report[1], &null_fd})
      close_fd(*fd);
  }
};

// Makes the pipes the options ask for, the report pipe and, when a stream has
// no pipe, /dev/null; false with errno set on failure.
bool open_child_pipes(ChildPipes& p, const SpawnOptions& options) {
  bool ok = (!options.stdin_pipe || make_pipe(p.in)) && (!options.stdout_pipe || make_pipe(p.out)) &&
            (!options.stderr_pipe || make_pipe(p.err)) && make_pipe(p.report);
  if (ok && !(options.stdin_pipe && options.stdout_pipe && options.stderr_pipe)) {
    p.null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ok = p.null_fd >= 0;
  }
  return ok;
}

// The descriptors that become the child's standard input, output and error.
std::array<int, 3> child_streams(const ChildPipes& p, const SpawnOptions& options) {
  return {options.stdin_pipe ? p.in[0] : p.null_fd, options.stdout_pipe ? p.out[1] : p.null_fd,
          options.stderr_pipe ? p.err[1] : p.null_fd};
}

// Starts the program with posix_spawn, which glibc runs as a vfork-like clone:
// the server's memory is neither copied nor marked copy-on-write, so its
// other threads do not stall on the page tables' copy and on a fault at every
// page they write afterwards, as they do after a fork. The child gets every
// signal at its default action and unblocked, its three streams and no other
// descriptor. Returns the child's pid, or -1 with exec's (or the clone's)
// errno in `spawn_errno`; a child that could not exec is reaped already.
pid_t spawn(const std::string& path, std::vector<char*>& argv, const ChildPipes& p, const SpawnOptions& options,
            pid_t group, int& spawn_errno) {
  std::array<int, 3> streams = child_streams(p, options);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) {
    spawn_errno = rc;
    return -1;
  }
  if ((rc = posix_spawnattr_init(&attributes)) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    spawn_errno = rc;
    return -1;
  }
  // A stream already at its place loses close-on-exec (glibc's dup2 action
  // of a descriptor onto itself).
  for (int target = 0; target < 3 && rc == 0; ++target)
    rc = posix_spawn_file_actions_adddup2(&actions, streams[target], target);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (group > 0) {
    flags |= POSIX_SPAWN_SETPGROUP;
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attributes, group);
  }
  if (rc == 0) rc = posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  spawn_errno = rc;
  return rc == 0 ? pid : -1;
}

// Forks, for a child that needs its own file-creation mask (posix_spawn sets
// none); the child puts every signal back to its default action, unblocks
// them, takes its standard streams and execs the program, or writes exec's
// errno to the report pipe. Every signal stays blocked across the fork so that
// no handler of this process runs in the child, and the child makes only
// async-signal-safe calls (`argv` is made before). Returns fork's result, and
// its errno in `fork_errno`.
pid_t fork_and_exec(const std::string& path, std::vector<char*>& argv, const ChildPipes& p, const SpawnOptions& options,
                    pid_t group, int& fork_errno) {
  auto [child_in, child_out, child_err] = child_streams(p, options);

  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigset_t all, none, old_mask;
  sigfillset(&all);
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  pid_t pid = ::fork();
  if (pid == 0) {
    for (int s = 1; s < NSIG; ++s) {
      if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &default_action, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (group > 0) ::setpgid(0, group);
    if (options.umask) ::umask(*options.umask);
    child_connect(child_in, 0);
    child_connect(child_out, 1);
    child_connect(child_err, 2);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(path.c_str(), argv.data(), environ);
    int e = errno;
    while (::write(p.report[1], &e, sizeof e) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return pid;
}

// Reads the report pipe (its write end already closed here): exec's errno
// when a forked child could not exec, the child then reaped; nothing once the
// program runs, nor for a spawned child (posix_spawn returns its failure).
std::optional<int> exec_failure(pid_t pid, int report_fd) {
  int exec_errno = 0;
  ssize_t r;
  while ((r = ::read(report_fd, &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  if (r <= 0) return std::nullopt;
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exec_errno;
}

}  // namespace

ChildProcess StartProcess(const std::string& program, const Args& args, const SpawnOptions& options) {
  if (program.empty()) throw start_error("exec: no command");
  std::optional<std::string> path = look_path(program);
  if (!path) throw start_error(Format("exec: \"%s\": executable file not found in $PATH", program));

  // Everything the child needs is made before the fork: between fork and exec
  // a child of a threaded process may only make async-signal-safe calls.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  ChildPipes pipes;
  if (!open_child_pipes(pipes, options)) {
    int e = errno;
    pipes.close_all();
    throw start_error(Format("fork/exec %s: %s", *path, ErrnoText(e)), e);
  }
  // In the helper group (local/helper_group.h), so that the next start of
  // the server ends what this one leaves running when it is killed; a group
  // that is gone (its holder killed by hand) leaves the child in the server's.
  int fork_errno = 0;
  pid_t group = HelperGroupID();
  pid_t pid = options.umask ? fork_and_exec(*path, argv, pipes, options, group, fork_errno)
                            : spawn(*path, argv, pipes, options, group, fork_errno);
  if (pid < 0 && group > 0 && !options.umask && (fork_errno == EPERM || fork_errno == ESRCH))
    pid = spawn(*path, argv, pipes, options, 0, fork_errno);
  if (pid < 0) {
    pipes.close_all();
    throw start_error(Format("fork/exec %s: %s", *path, ErrnoText(fork_errno)), fork_errno);
  }
  close_fd(pipes.report[1]);
  if (std::optional<int> exec_errno = exec_failure(pid, pipes.report[0])) {
    pipes.close_all();
    throw start_error(Format("fork/exec %s: %s", *path, ErrnoText(*exec_errno)), *exec_errno);
  }

  ChildProcess child;
  child.pid = pid;
  child.stdin_fd = pipes.in[1];
  child.stdout_fd = pipes.out[0];
  child.stderr_fd = pipes.err[0];
  pipes.in[1] = pipes.out[0] = pipes.err[0] = -1;
  pipes.close_all();
  if (child.stdin_fd >= 0) ::fcntl(child.stdin_fd, F_SETFL, ::fcntl(child.stdin_fd, F_GETFL) | O_NONBLOCK);
  return child;
}

ShellResult WaitProcess(pid_t pid, std::string stderr_text) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    int e = errno;
    if (e != EINTR) return ShellError("wait: " + ErrnoText(e), 0, std::move(stderr_text), e);
  }
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return std::nullopt;
    return ShellError("exit status " + std::to_string(code), code, std::move(stderr_text));
  }
  if (WIFSIGNALED(status)) return ShellError("signal: " + signal_text(WTERMSIG(status)), -1, std::move(stderr_text));
  return ShellError("wait: unexpected status " + std::to_string(status), 0, std::move(stderr_text));
}

std::pair<std::string, ShellResult> LocalShell::Combined(const std::optional<std::string>& stdin_data,
                                                         const std::string& program, const Args& args) {
  return run(stdin_data, program, args, Streams::kCombined);
}

ShellResult LocalShell::Exec(const std::optional<std::string>& stdin_data, const std::string& program,
                             const Args& args) {
  return run(stdin_data, program, args, Streams::kStderrOnly).second;
}

std::pair<std::string, ShellResult> LocalShell::Output(const std::optional<std::string>& stdin_data,
                                                       const std::string& program, const Args& args) {
  return run(stdin_data, program, args, Streams::kSeparate);
}

}  // namespace vo
