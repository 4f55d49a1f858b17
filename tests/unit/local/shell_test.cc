#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "core/log.h"
#include "local/local_shell.h"

namespace vo {
namespace {

TEST(LocalShell, FailedRunsCarryTheirExitCodeTextAndStandardError) {
  struct Case {
    const char* name;
    std::string program;
    Args args;
    int exit_code;
    std::string text;  // the error's text, or its start when `prefix`
    bool prefix;
    std::string stderr_text;
    int errno_value = 0;  // that of the failed system call; 0 when none failed
  };
  std::vector<Case> cases = {
      {"not on the search path",
       "vo-no-such-program",
       {},
       0,
       "exec: \"vo-no-such-program\": executable file not found in $PATH",
       false,
       ""},
      {"a path that does not exist",
       "/nonexistent/prog",
       {},
       0,
       "fork/exec /nonexistent/prog: no such file or directory",
       false,
       "",
       ENOENT},
      {"not executable", "/etc/passwd", {}, 0, "fork/exec /etc/passwd: permission denied", false, "", EACCES},
      {"exit status 3", "sh", {"-c", "echo oops >&2; exit 3"}, 3, "exit status 3", false, "oops\n"},
      {"killed by a signal", "sh", {"-c", "printf x >&2; kill -KILL $$"}, -1, "signal: killed", false, "x"},
      {"interrupted", "sh", {"-c", "kill -INT $$"}, -1, "signal: interrupt", false, ""},
  };
  LocalShell shell;
  for (const auto& c : cases) {
    ShellResult result = shell.Exec(std::nullopt, c.program, c.args);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->ExitCode(), c.exit_code) << c.name;
    EXPECT_EQ(result->message(), c.text) << c.name;
    EXPECT_EQ(result->Stderr(), c.stderr_text) << c.name;
    EXPECT_EQ(result->errno_value(), c.errno_value) << c.name;
  }
}

// What a child starts with, whether it is spawned or (with a file-creation
// mask of its own) forked: its three streams and no other descriptor of this
// process, every signal at its default action and none blocked.
TEST(LocalShell, AChildStartsWithItsStreamsAloneAndDefaultSignals) {
  int inherited = ::dup(2);  // no close-on-exec
  ASSERT_GE(inherited, 3);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR2, &ignore, &old_action);
  // Each observation is the spawned child itself reading its own /proc
  // entry: a shell between would report its own state, and dash blocks every
  // signal around each vfork of a command it runs.
  auto run = [](const std::string& program, const Args& args, std::optional<mode_t> mask) {
    SpawnOptions options;
    options.stdout_pipe = true;
    options.umask = mask;
    std::string out;
    ChildProcess child;
    if (Error failure = AsError([&] { child = StartProcess(program, args, options); })) {
      ADD_FAILURE() << program << ": " << failure->message();
      return out;
    }
    char buffer[4096];
    for (ssize_t n; (n = ::read(child.stdout_fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    ::close(child.stdout_fd);
    EXPECT_FALSE(WaitProcess(child.pid)) << program;
    return out;
  };
  for (std::optional<mode_t> mask : {std::optional<mode_t>(), std::optional<mode_t>(077)}) {
    // 3 is the descriptor from which `ls` reads the listing.
    EXPECT_EQ(run("ls", {"/proc/self/fd"}, mask), "0\n1\n2\n3\n");
    std::string out = run("grep", {"-E", "^(Sig(Blk|Ign)|Umask):", "/proc/self/status"}, mask);
    EXPECT_NE(out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << out;
    size_t ignored_at = out.find("SigIgn:\t");
    ASSERT_NE(ignored_at, std::string::npos) << out;
    // glibc's posix_spawn leaves its own two reserved signals (32 and 33)
    // ignored; a program's C library takes them over as it starts.
    uint64_t ignored = std::stoull(out.substr(ignored_at + 8, 16), nullptr, 16) & ~(uint64_t{3} << 31);
    EXPECT_EQ(ignored, 0u) << out;
    if (mask) {
      EXPECT_NE(out.find("Umask:\t0077\n"), std::string::npos) << out;
    }
  }
  ::sigaction(SIGUSR2, &old_action, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(inherited);
}

TEST(LocalShell, EachOperationRoutesTheTwoOutputsAsDocumented) {
  LocalShell shell;
  const Args script = {"-c", "printf a; printf b >&2; exit 1"};

  auto [combined, combined_error] = shell.Combined(std::nullopt, "sh", script);
  EXPECT_EQ(combined, "ab");
  ASSERT_TRUE(combined_error);
  EXPECT_EQ(combined_error->Stderr(), "b");
  EXPECT_EQ(combined_error->ExitCode(), 1);
  EXPECT_EQ(combined_error->message(), "exit status 1");

  auto [output, output_error] = shell.Output(std::nullopt, "sh", script);
  EXPECT_EQ(output, "a");
  ASSERT_TRUE(output_error);
  EXPECT_EQ(output_error->Stderr(), "b");

  ShellResult exec_error = shell.Exec(std::nullopt, "sh", script);
  ASSERT_TRUE(exec_error);
  EXPECT_EQ(exec_error->Stderr(), "b");
}

TEST(LocalShell, StandardErrorOfASuccessfulRunIsDropped) {
  LocalShell shell;
  auto [output, error] = shell.Output(std::nullopt, "sh", {"-c", "printf out; printf err >&2"});
  EXPECT_EQ(output, "out");
  EXPECT_FALSE(error);
  auto [combined, combined_error] = shell.Combined(std::nullopt, "sh", {"-c", "printf out; printf err >&2"});
  EXPECT_EQ(combined, "outerr");
  EXPECT_FALSE(combined_error);
}

TEST(LocalShell, ArgumentsReachTheProgramUnquotedAndUninterpreted) {
  LocalShell shell;
  auto [output, error] = shell.Output(std::nullopt, "printf", {"%s|", "a b", "$HOME", "; rm -rf /", "*", ""});
  EXPECT_FALSE(error);
  EXPECT_EQ(output, "a b|$HOME|; rm -rf /|*||");
}

TEST(LocalShell, StandardInputIsTheWholeInputOrNothing) {
  LocalShell shell;
  auto [echoed, error] = shell.Output(std::string("line 1\nline 2\n\0x", 16), "cat", {});
  EXPECT_FALSE(error);
  EXPECT_EQ(echoed, std::string("line 1\nline 2\n\0x", 16));

  auto [nothing, nothing_error] = shell.Output(std::nullopt, "cat", {});
  EXPECT_FALSE(nothing_error);
  EXPECT_EQ(nothing, "");

  auto [empty, empty_error] = shell.Output(std::string(), "cat", {});
  EXPECT_FALSE(empty_error);
  EXPECT_EQ(empty, "");

  // Exec feeds its input the same way (the firewall loads its rules like this).
  ShellResult counted = shell.Exec(std::string("abc"), "sh", {"-c", "test \"$(cat)\" = abc || exit 9"});
  EXPECT_FALSE(counted) << ToText(counted);
}

TEST(LocalShell, LargeInputToAProgramThatWritesBothOutputsDoesNotDeadlock) {
  LocalShell shell;
  std::string input;
  for (int i = 0; input.size() < 2 * 1024 * 1024; ++i) input += "row " + std::to_string(i) + "\n";
  auto [output, error] = shell.Output(input, "sh", {"-c", "tee /dev/stderr; exit 4"});
  EXPECT_EQ(output, input);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->ExitCode(), 4);
  EXPECT_EQ(error->Stderr(), input);

  auto [combined, combined_error] = shell.Combined(input, "sh", {"-c", "tee /dev/stderr"});
  EXPECT_FALSE(combined_error);
  EXPECT_EQ(combined.size(), 2 * input.size());
}

// Combined runs a tenant's package manager: what it keeps of a flood is
// bounded, and the flood is still read to its end.
TEST(LocalShell, CombinedKeepsTheFirstFiveMebibytesOfEachCapture) {
  LocalShell shell;
  const size_t cap = 5242880;
  auto [output, error] =
      shell.Combined(std::nullopt, "sh", {"-c", "head -c 20000000 /dev/zero | tr '\\0' e >&2; printf tail; exit 3"});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->ExitCode(), 3);
  // Sizes and bytes apart, so that a failure does not print megabytes.
  EXPECT_EQ(error->Stderr().size(), cap);
  EXPECT_EQ(error->Stderr().find_first_not_of('e'), std::string::npos);
  EXPECT_EQ(output.size(), cap);
  EXPECT_EQ(output.find_first_not_of('e'), std::string::npos);
  // The other operations keep all.
  auto [whole, whole_error] = shell.Output(std::nullopt, "sh", {"-c", "head -c 6000000 /dev/zero"});
  EXPECT_FALSE(whole_error);
  EXPECT_EQ(whole.size(), 6000000u);
}

TEST(LocalShell, AProgramThatStopsReadingItsInputEndsNormally) {
  LocalShell shell;
  std::string input(4 * 1024 * 1024, 'x');
  auto [output, error] = shell.Output(input, "head", {"-c", "3"});
  EXPECT_FALSE(error) << ToText(error);
  EXPECT_EQ(output, "xxx");
}

TEST(LocalShell, WithTheDebugFlagEachRunWritesItsCommandLine) {
  LocalShell shell;
  FILE* capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  log::SetDebugOutput(capture);
  log::debug = true;
  (void)shell.Exec(std::nullopt, "true", {"a", "b c"});
  log::debug = false;
  (void)shell.Exec(std::nullopt, "true", {"hidden"});
  log::SetDebugOutput(stderr);
  std::rewind(capture);
  std::string text;
  char buffer[256];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, capture)) text.append(buffer, n);
  std::fclose(capture);
  EXPECT_NE(text.find(" exec true a b c\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
}

}  // namespace
}  // namespace vo
