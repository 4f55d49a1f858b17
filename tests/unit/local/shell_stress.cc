// Concurrency of the stateless local adapters: commands run from many threads
// at once keep their own inputs and outputs, and concurrent replacements of one
// file are each whole.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "local/local_fs.h"
#include "local/local_shell.h"

namespace vo {
namespace {

TEST(LocalShellStress, ConcurrentRunsKeepTheirOwnStreams) {
  LocalShell shell;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string input = "thread " + std::to_string(t) + " run " + std::to_string(i) + "\n";
        // Each thread's input has its own length (1000 × (t + 1) x's, e.g. 3000 for thread 2), so
        // an output that belongs to another run cannot match.
        input += std::string(static_cast<size_t>(1000 * (t + 1)), 'x');
        // cat echoes the input to standard output, "e\n" goes to standard error, and the exit code
        // is the thread number.
        auto [output, error] = shell.Output(input, "sh", {"-c", "cat; echo e >&2; exit " + std::to_string(t)});
        if (output != input) ++wrong;
        // Thread 0 exits 0 and must get no error; every other thread must get its own exit code
        // and its own standard error.
        if (t == 0 ? error.has_value() : (!error || error->ExitCode() != t || error->Stderr() != "e\n")) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(LocalFSStress, ConcurrentReplacementsAreEachWhole) {
  char pattern[] = "/tmp/vo-fs-stress-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::string dir = pattern, path = dir + "/file";
  LocalFS fs;
  std::set<std::string> contents;
  for (int t = 0; t < 6; ++t)
    contents.insert(std::string(static_cast<size_t>(4096 * (t + 1)), static_cast<char>('a' + t)));
  // Seeds the file before the reader starts, so its first read already finds one whole content.
  ASSERT_FALSE(AsError([&] { fs.WriteFile(path, *contents.begin(), 0644); }));

  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, failed{0};
  std::thread reader([&] {
    while (!done) {
      if (!contents.count(fs.ReadBinFile(path))) ++torn;
    }
  });
  std::vector<std::thread> writers;
  int t = 0;
  for (const auto& content : contents) {
    // content and t are copied per writer; odd t writes 0644 and even t 0600, so the replacements
    // also change the file's mode.
    writers.emplace_back([&, content, t] {
      for (int i = 0; i < 50; ++i) {
        if (AsError([&] { fs.WriteFile(path, content, t % 2 ? 0644 : 0600); })) ++failed;
      }
    });
    ++t;
  }
  for (auto& w : writers) w.join();
  // done is set only after every writer has joined, so the reader runs alongside all writes.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(failed.load(), 0);

  int entries = 0;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) entries += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
  ::closedir(d);
  EXPECT_EQ(entries, 1);  // no temporary file left
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace vo
