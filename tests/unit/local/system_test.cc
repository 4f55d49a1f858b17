/*
 * Exercises the local host adapter in two ways: against this machine, and against controlled
 * inputs such as sample meminfo files, a recording shell, and a script named tcpdump placed first
 * on the search path. Host name, processor count and the loopback interface are compared with what
 * the kernel itself reports. Swap points a process-wide adapter pointer at a local object for one
 * scope, so each swap must end before that object is destroyed. The capture fixture keeps every
 * download callback the adapter registers. It replays them to read the served body, which is
 * gunzipped and compared with what the script wrote.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/shell.h"
#include "kit/returned.h"
#include "local/local_fs.h"
#include "local/local_system.h"

namespace vo {
namespace {

// Resolves a sample file: a non-empty VO_TEST_DATA wins, otherwise the data directory beside this
// source's compile-time path, e.g. tests/unit/local/system_test.cc gives
// tests/unit/local/../data/<name>; an empty variable counts as unset.
std::string data_path(const std::string& name) {
  const char* dir = std::getenv("VO_TEST_DATA");
  if (dir && *dir) return std::string(dir) + "/" + name;
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/../data/" + name;
}

// True when anything exists at the path, with no check of type or permissions; the capture tests
// use it to wait for files and to confirm their deletion.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Inflates a whole gzip stream held in memory, 4096 output bytes at a time, recording a test
// failure rather than throwing when the data is not one complete stream.
std::string gunzip(const std::string& data) {
  z_stream stream{};
  // A window of 15 plus 16 makes zlib expect a gzip header and trailer instead of a raw zlib
  // stream.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  // zlib's input pointer is declared non-const, so the cast is needed; inflate only reads through
  // it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[4096];
  int result;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    // Keeps just the bytes produced this round: the buffer size minus what is left in avail_out.
    out.append(buffer, sizeof buffer - stream.avail_out);
  } while (result == Z_OK);
  // The loop ends on any result but Z_OK, and only Z_STREAM_END means the whole stream was read,
  // so a truncated or corrupt body fails here.
  EXPECT_EQ(result, Z_STREAM_END);
  // Runs on both outcomes, since the expectations above never return early, so zlib's state is
  // always freed.
  inflateEnd(&stream);
  return out;
}

// Answers every run with one output and result, and records the command line.
class HostnameShell : public Shell {
 public:
  HostnameShell(std::string output, ShellResult result) : output_(std::move(output)), result_(std::move(result)) {}
  // All three run styles go through record, so runs holds every call in order whichever one the
  // adapter uses.
  std::pair<std::string, ShellResult> Combined(const std::optional<std::string>&, const std::string& program,
                                               const Args& args) override {
    return record(program, args);
  }
  ShellResult Exec(const std::optional<std::string>&, const std::string& program, const Args& args) override {
    // Exec gives no output, only the fixed result, but the command line is still recorded.
    return record(program, args).second;
  }
  std::pair<std::string, ShellResult> Output(const std::optional<std::string>&, const std::string& program,
                                             const Args& args) override {
    return record(program, args);
  }
  // Each entry is the program followed by its arguments, so a whole command line compares in one
  // step.
  std::vector<Args> runs;

 private:
  std::pair<std::string, ShellResult> record(const std::string& program, const Args& args) {
    Args line = {program};
    line.insert(line.end(), args.begin(), args.end());
    runs.push_back(line);
    return {output_, result_};
  }
  std::string output_;
  ShellResult result_;
};

// Swaps a process-wide adapter pointer for one test.
template <class T>
struct Swap {
  // Keeps a reference to the global slot and its earlier value; the destructor puts the earlier
  // value back, so nested swaps unwind in reverse scope order and the swapped-in object must
  // outlive the guard.
  Swap(T*& slot, T* value) : slot_(slot), old_(slot) { slot_ = value; }
  ~Swap() { slot_ = old_; }
  T*& slot_;
  T* old_;
};

// Each sample's expected value is its MemTotal figure in kB; a file without that line, one whose
// value does not fit 64 bits, or a missing file all give 0.
TEST(LocalSystem, MemoryIsTheFirstMemTotalLineInKibibytes) {
  LocalFS local_fs;
  // The meminfo samples are read through the process-wide fs adapter, which is pointed at the real
  // file system for this test.
  Swap<FS> use_fs(fs, &local_fs);
  struct Case {
    const char* file;
    int64_t kibibytes;
  };
  for (const Case& c : std::vector<Case>{{"meminfo_total", 24682120},
                                         {"meminfo_without_total", 0},
                                         {"meminfo_lower_case", 8048576},
                                         {"meminfo_past_64_bits", 0},
                                         {"no_such_meminfo", 0}}) {
    LocalSystem system(data_path(c.file));
    EXPECT_EQ(system.Memory(), c.kibibytes) << c.file;
  }
  // The largest int64_t value is still read in full, so the parse limit sits exactly at 64 bits.
  EXPECT_EQ(MemTotalKibibytes("MemTotal: 9223372036854775807 kB\n"), INT64_MAX);
  // The default path is the live meminfo, so this checks only that this host reports a positive
  // total.
  EXPECT_GT(LocalSystem().Memory(), 0);  // this host's own report
}

TEST(LocalSystem, FQDNIsTheTrimmedOutputOfHostnameOrEmpty) {
  // The leading blank and trailing newline are in the output to show that they are trimmed away.
  HostnameShell works(" pbx.example.test\n", std::nullopt);
  {
    // Scoped in its own block so the recording shell is unswapped before runs is inspected and
    // before the failing shell goes in.
    Swap<Shell> use_shell(shell, &works);
    EXPECT_EQ(LocalSystem().FQDN(), "pbx.example.test");
  }
  ASSERT_EQ(works.runs.size(), 1u);
  // Exactly one run per FQDN call, to /bin/hostname by absolute path with -f.
  EXPECT_EQ(works.runs[0], (Args{"/bin/hostname", "-f"}));

  // A failed run gives an empty name even though output came back, so partial output is never
  // passed on.
  HostnameShell fails("partial", ShellError("exit status 1", 1, "hostname: Name or service not known"));
  // Lasts to the end of the test; fails was declared earlier, so it outlives the swap.
  Swap<Shell> use_shell(shell, &fails);
  EXPECT_EQ(LocalSystem().FQDN(), "");
}

TEST(LocalSystem, HostFactsOfThisHost) {
  LocalSystem system;
  char name[256] = "";
  ASSERT_EQ(::gethostname(name, sizeof name), 0);
  EXPECT_EQ(system.Hostname(), name);

  cpu_set_t set;
  // The expected count is the CPUs in this process's affinity mask, not every CPU installed, which
  // differs under pinning or in containers.
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(system.Processors(), CPU_COUNT(&set));

  // The call's value and any error come back as a pair, so the error text can be printed when the
  // assertion fails.
  auto [interfaces, error] = testing::Returned([&] { return system.NetworkInterfaces(); });
  ASSERT_FALSE(error) << ToText(error);
  const NetworkInterface* lo = nullptr;
  for (const auto& iface : interfaces) {
    if (iface.name == "lo") lo = &iface;
  }
  ASSERT_NE(lo, nullptr);
  EXPECT_TRUE(lo->flags & NetworkInterface::kLoopback);
  EXPECT_TRUE(lo->flags & NetworkInterface::kUp);
  // Loopback has no hardware address; its addresses are compared in prefix form through text().
  EXPECT_TRUE(lo->hardware_addr.empty());
  EXPECT_GT(lo->mtu, 0);
  std::vector<std::string> texts;
  for (const auto& a : lo->addrs) texts.push_back(a.text());
  // On failure the whole list is printed to show which addresses lo did have.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "127.0.0.1/8"), texts.end()) << ToText(texts);
}

TEST(LocalSystem, TheLoopbackHasItsIPv4Address) {
  LocalSystem system;
  auto [addresses, error] = testing::Returned([&] { return system.GetIPAddresses("lo"); });
  ASSERT_FALSE(error) << ToText(error);
  // Exactly one entry: the address comes bare, without the /8 that the interface listing shows,
  // and only IPv4.
  EXPECT_EQ(addresses, std::vector<std::string>({"127.0.0.1"}));
}

TEST(LocalSystem, AMissingInterfaceIsNotFound) {
  // Names tried: one that is absent, the empty name, lo followed by a NUL and more bytes (which
  // must not be cut back to lo), and 40 characters, past the kernel's interface name length.
  LocalSystem system;
  for (std::string name :
       {std::string("vo-missing0"), std::string(""), std::string("lo\0x", 4), std::string(40, 'l')}) {
    auto [addresses, error] = testing::Returned([&] { return system.GetIPAddresses(name); });
    ASSERT_TRUE(error) << name;
    // Every such name gives the same message and ENODEV, whether it was never there or could never
    // be a name.
    EXPECT_EQ(error->message(), "E: could not find interface: no such device") << name;
    EXPECT_EQ(error->errno_value(), ENODEV) << name;
    EXPECT_TRUE(addresses.empty());
  }
}

// A stand-in capture program first on the search path: it writes its file
// mode mask and arguments to the file named after "-w" and ends with
// `exit_on_interrupt` when interrupted.
class CaptureTest : public ::testing::Test {
 protected:
  // Makes a private directory and puts it first on PATH so the script named tcpdump is found
  // before any other; the script starts out exiting with 0 on interrupt.
  void SetUp() override {
    char pattern[] = "/tmp/vo-capture-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // mkdtemp replaced the X's in pattern in place, so the created name is read back from it.
    bin_ = pattern;
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
    stand_in(0);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    // Restores PATH first, then removes the directory with everything in it.
    std::system(("rm -rf '" + bin_ + "'").c_str());
  }
  // The script keeps the argument after -w as its output file and collects all arguments in order.
  // It writes the umask followed by those arguments, then sleeps in a loop until SIGINT, when it
  // exits with the given code.
  void stand_in(int exit_on_interrupt) {
    std::string script = bin_ + "/tcpdump";
    std::ofstream(script) << "#!/bin/sh\n"
                             "while [ $# -gt 0 ]; do\n"
                             "  [ \"$1\" = -w ] && file=$2\n"
                             "  all=\"$all $1\"; shift\n"
                             "done\n"
                             "trap 'exit "
                          << exit_on_interrupt
                          << "' INT\n"
                             "echo \"$(umask)$all\" > \"$file\"\n"
                             "while :; do sleep 0.02; done\n";
    ::chmod(script.c_str(), 0755);
  }

  // Registers downloads here instead of the hub.
  DownloadRegistrar registrar() {
    // Paths are /download<n><suffix> with n counting from 0 in registration order, e.g. the first
    // .pcap becomes /download0.pcap; the callback is kept for fetch.
    return [this](const std::string& suffix, StreamedDownload callback) {
      std::string path = "/download" + std::to_string(downloads_.size()) + suffix;
      downloads_.push_back({path, std::move(callback)});
      return path;
    };
  }
  // The response with its streamed body gathered.
  HttpResponse fetch(size_t index) {
    HttpResponse response;
    // The callback fills in the response and may hand back a chunk source; with none, the response
    // is returned as the callback left it, as for the 404 answers. at throws for an index never
    // registered.
    if (BodyChunks chunks = downloads_.at(index).second(response, HttpRequest())) {
      std::string piece;
      // Pulls chunks until the source reports the end; an empty piece counts as a failure.
      while (chunks(piece)) {
        EXPECT_FALSE(piece.empty());
        response.body() += piece;
      }
    }
    return response;
  }

  // What StopDumpAndGetURL offered, or the error it raised (then no name and no path).
  struct Stopped {
    std::string name;
    std::string path;
    Error error;
  };
  static Stopped stop(System& system, const std::string& id) {
    Stopped stopped;
    // Fields are assigned only after StopDumpAndGetURL returns, so on a raised error they stay
    // empty and the error is what comes back.
    stopped.error = AsError([&] {
      CaptureDownload download = system.StopDumpAndGetURL(id);
      stopped.name = download.name;
      stopped.path = download.path;
    });
    return stopped;
  }

  std::string bin_;
  std::string old_path_;
  // Registered downloads in order, each a path with its callback; fetch indexes into this.
  std::vector<std::pair<std::string, StreamedDownload>> downloads_;
};

TEST_F(CaptureTest, AStoppedCaptureIsServedOnceCompressedUnderItsStopTime) {
  // A sixty-second timer, so neither capture is ended by its timer while the test runs.
  LocalSystem system(LocalSystem::kMeminfoPath, std::chrono::seconds(60), registrar());
  std::string first = system.StartDump();
  std::string second = system.StartDump();
  EXPECT_NE(first, second);
  // The file name follows from the id alone: /tmp/capture-<id>.pcap.
  std::string file = LocalSystem::capture_file(first);
  EXPECT_EQ(file, "/tmp/capture-" + first + ".pcap");
  // Waits up to 200 rounds of 10 ms, about two seconds, for both scripts to have written their
  // files.
  for (int i = 0; i < 200 && !(exists(file) && exists(LocalSystem::capture_file(second))); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read or write the capture, in line with the 0077 umask the script reports
  // below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The capture runs on for the grace time before it is interrupted.
  auto stop_started = std::chrono::steady_clock::now();
  auto [name, path, error] = stop(system, first);
  // Stopping takes at least kStopGrace, the time the capture keeps running after the stop is asked
  // for.
  EXPECT_GE(std::chrono::steady_clock::now() - stop_started, LocalSystem::kStopGrace);
  ASSERT_FALSE(error) << ToText(error);
  EXPECT_EQ(path, "/download0.pcap");
  // The download name is a timestamp of the sample's length, with its date dash at index 4, the T
  // at 10 and .pcap from 19 on.
  ASSERT_EQ(name.size(), std::string("2024-05-01T13:04:05.pcap").size()) << name;
  EXPECT_EQ(name[4], '-');
  EXPECT_EQ(name[10], 'T');
  EXPECT_EQ(name.substr(19), ".pcap");

  // Stopping again: gone. The other capture still runs.
  auto [again_name, again_path, again] = stop(system, first);
  ASSERT_TRUE(again);
  // A stopped capture is forgotten, so stopping it again fails, and the other capture's file is
  // untouched.
  EXPECT_EQ(again->message(), "Dump not found");
  EXPECT_EQ(again_path, "");
  EXPECT_TRUE(exists(LocalSystem::capture_file(second)));

  HttpResponse response = fetch(0);
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response["Content-Type"], "application/vnd.tcpdump.pcap");
  EXPECT_EQ(response["Content-Encoding"], "gzip");
  EXPECT_EQ(response["Content-Disposition"], "attachment; filename=\"" + name + "\"");
  // The body is what the script wrote, gzipped on the way out: umask 0077 and the arguments the
  // adapter passed, ending in -w and the capture file.
  EXPECT_EQ(gunzip(response.body()), "0077 -U -Z root -i any -s0 -w " + file + "\n");
  // Serving the download removes the file, so the body can be taken only once.
  EXPECT_FALSE(exists(file));

  HttpResponse later = fetch(0);
  // A second fetch finds nothing and answers a plain 404.
  EXPECT_EQ(later.result_int(), 404);
  EXPECT_EQ(later.body(), "404 page not found");

  auto [n2, p2, e2] = stop(system, second);
  EXPECT_FALSE(e2) << ToText(e2);
  // The second capture's download is registered next, as /download1.pcap.
  EXPECT_EQ(p2, "/download1.pcap");
}

TEST_F(CaptureTest, TheTimerStopsTheCaptureAndDeletesItsFile) {
  // A timer long enough that the stop comes before it even on a loaded
  // machine; the deletion is then waited for (bounded) rather than assumed.
  LocalSystem system(LocalSystem::kMeminfoPath, std::chrono::milliseconds(2000), registrar(),
                     std::chrono::milliseconds(0));
  // Two captures with zero grace: one left to the two-second timer, one stopped by hand.
  std::string never_stopped = system.StartDump();
  std::string stopped = system.StartDump();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto [name, path, error] = stop(system, stopped);
  ASSERT_FALSE(error) << ToText(error);
  // A stopped capture's file stays on disk until it is served or its timer runs out.
  EXPECT_TRUE(exists(LocalSystem::capture_file(stopped)));

  // Polls every 50 ms for up to 15 s until both files are gone, so a slow machine does not fail
  // the test.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while ((exists(LocalSystem::capture_file(never_stopped)) || exists(LocalSystem::capture_file(stopped))) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(exists(LocalSystem::capture_file(never_stopped)));
  EXPECT_FALSE(exists(LocalSystem::capture_file(stopped)));
  // The timer also forgets the capture, so a later stop reports it missing.
  auto [n, p, late] = stop(system, never_stopped);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->message(), "Dump not found");
  // The download never fetched before its timer now answers 404.
  EXPECT_EQ(fetch(0).result_int(), 404);
}

TEST_F(CaptureTest, FailuresOfTheCaptureProgram) {
  LocalSystem system(LocalSystem::kMeminfoPath, std::chrono::milliseconds(500), registrar(),
                     std::chrono::milliseconds(0));
  // The script now exits with 3 on interrupt, which the stop raises as exit status 3.
  stand_in(3);
  std::string id = system.StartDump();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto [name, path, error] = stop(system, id);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "exit status 3");
  // A failed capture registers no download, yet its file is left for its timer to delete.
  EXPECT_TRUE(downloads_.empty());
  EXPECT_TRUE(exists(LocalSystem::capture_file(id)));  // until its timer

  ::unlink((bin_ + "/tcpdump").c_str());
  ::setenv("PATH", bin_.c_str(), 1);
  // With the script removed and PATH holding only the empty directory, the program cannot be found
  // and starting a capture throws ShellError.
  EXPECT_THROW(system.StartDump(), ShellError);
}

TEST_F(CaptureTest, DestroyingTheAdapterEndsItsCaptures) {
  std::string id;
  {
    // The ten-minute timer cannot end this capture, so its file is gone only because the adapter
    // is destroyed when the block closes.
    LocalSystem system(LocalSystem::kMeminfoPath, std::chrono::seconds(600), registrar());
    id = system.StartDump();
    for (int i = 0; i < 200 && !exists(LocalSystem::capture_file(id)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_FALSE(exists(LocalSystem::capture_file(id)));
}

}  // namespace
}  // namespace vo
