/*
 * Exercises LocalFS on a fresh real temporary directory, with the process umask set per test so
 * that exact modes prove the code sets them. WriteFile goes through a temporary file and a rename.
 * It leaves the exact mode, replaces links, and on failure leaves no file behind. CreateFile never
 * replaces anything, and ReadRegularFile refuses links, non-regular files and oversized files
 * without blocking. The error kinds IsExist and IsNotExist are read from the errno alone,
 * including through wrapping.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "local/local_fs.h"

namespace vo {
namespace {

// A fresh directory under the temporary directory, removed with its files afterwards.
class FSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TMPDIR is honoured only when set and non-empty.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vo-fs-test-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so it gets the string's writable buffer and the result
    // is read back from `pattern`.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Entries other than . and .. as a sorted set; a directory that cannot be opened yields an empty
  // set.
  std::set<std::string> names(const std::string& directory) const {
    std::set<std::string> out;
    DIR* d = ::opendir(directory.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.insert(n);
    }
    ::closedir(d);
    return out;
  }

  static void put(const std::string& p, const std::string& data) { std::ofstream(p) << data; }

  static unsigned mode_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  LocalFS fs_;
  std::string dir_;
};

// Sets the file-creation mask for one scope.
struct Umask {
  // umask returns the previous mask, which the destructor puts back.
  explicit Umask(mode_t mask) : old(::umask(mask)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

TEST_F(FSTest, WriteFileLeavesExactlyTheModeAndNoTemporaryFile) {
  // A 077 mask would strip group and other bits from an ordinary create, so getting 0644 or 0755
  // back shows the mode is set explicitly. The names check shows no temporary file is left.
  Umask mask(077);
  for (unsigned mode : {0644u, 0664u, 0600u, 0755u}) {
    std::string p = path("file");
    ASSERT_FALSE(AsError([&] { fs_.WriteFile(p, "content " + std::to_string(mode), mode); })) << mode;
    EXPECT_EQ(mode_of(p), mode);
    EXPECT_EQ(fs_.ReadBinFile(p), "content " + std::to_string(mode));
    EXPECT_EQ(names(dir_), std::set<std::string>{"file"});
  }
}

TEST_F(FSTest, WriteFileReplacesAFileOrALinkWithANewPlainFile) {
  put(path("target"), "old target");
  ASSERT_EQ(::symlink("target", path("link").c_str()), 0);
  // The link is replaced by a plain file; the target keeps its text, so the write does not go
  // through the link.
  ASSERT_FALSE(AsError([&] { fs_.WriteFile(path("link"), "new", 0644); }));
  struct stat st {};
  ASSERT_EQ(::lstat(path("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(fs_.ReadBinFile(path("link")), "new");
  EXPECT_EQ(fs_.ReadBinFile(path("target")), "old target");

  put(path("secret"), "old");
  ASSERT_EQ(::chmod(path("secret").c_str(), 0600), 0);
  // An existing 0600 file becomes 0644, and empty data gives an empty file.
  ASSERT_FALSE(AsError([&] { fs_.WriteFile(path("secret"), "", 0644); }));
  EXPECT_EQ(mode_of(path("secret")), 0644u);
  EXPECT_EQ(fs_.ReadBinFile(path("secret")), "");
}

TEST_F(FSTest, WriteFileThatFailsChangesNothing) {
  Umask mask(077);
  // The directory is missing: the temporary file cannot be made.
  Error missing = AsError([&] { fs_.WriteFile(path("no-dir/file"), "x", 0644); });
  ASSERT_TRUE(missing);
  EXPECT_TRUE(IsNotExist(missing)) << missing->message();
  // It names the file being written, not only the temporary one.
  EXPECT_NE(missing->message().find("(for " + path("no-dir/file") + "): "), std::string::npos) << missing->message();
  EXPECT_EQ(names(dir_), std::set<std::string>{});

  // The rename fails (a non-empty directory is in the way): the temporary file goes again.
  ASSERT_EQ(::mkdir(path("busy").c_str(), 0755), 0);
  put(path("busy/inside"), "kept");
  Error blocked = AsError([&] { fs_.WriteFile(path("busy"), "x", 0644); });
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->message().rfind("rename ", 0), 0u) << blocked->message();
  EXPECT_EQ(names(dir_), std::set<std::string>{"busy"});
  EXPECT_EQ(fs_.ReadBinFile(path("busy/inside")), "kept");
}

TEST_F(FSTest, ReadFileTrimsWhiteSpaceAndRaisesTheSystemError) {
  // ReadFile trims white space at both ends, so " 2.4.1\n" reads as "2.4.1"; ReadBinFile returns
  // the bytes unchanged.
  put(path("version"), " 2.4.1\n");
  EXPECT_EQ(fs_.ReadFile(path("version")), "2.4.1");
  put(path("blank"), " \n\t ");
  EXPECT_EQ(fs_.ReadFile(path("blank")), "");
  EXPECT_EQ(fs_.ReadBinFile(path("version")), " 2.4.1\n");

  // Both readers are called through member-function pointers so the same error checks cover each.
  for (auto read : {&LocalFS::ReadFile, &LocalFS::ReadBinFile}) {
    try {
      (fs_.*read)(path("missing"));
      ADD_FAILURE() << "no error raised";
    } catch (const SystemError& e) {
      EXPECT_EQ(e.message(), "open " + path("missing") + ": no such file or directory");
      EXPECT_EQ(e.errno_value(), ENOENT);
    }
  }
  EXPECT_THROW(fs_.ReadFile(dir_), SystemError);  // a directory cannot be read
}

TEST_F(FSTest, CreateFileMakesANewFileWithExactlyTheModeAndNeverReplacesAnything) {
  Umask mask(077);
  // CreateFile returns its error rather than raising. The data holds an embedded NUL, so the
  // three-byte length is given explicitly.
  ASSERT_FALSE(fs_.CreateFile(path("key"), std::string("k\0y", 3), 0644));
  EXPECT_EQ(mode_of(path("key")), 0644u);
  EXPECT_EQ(fs_.ReadBinFile(path("key")), std::string("k\0y", 3));

  put(path("other"), "old");
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(path("missing").c_str(), path("dangling").c_str()), 0);
  // A file, a directory and a dangling link are all refused with "file exists"; the dangling link
  // is not followed, so its target is never created.
  for (const std::string name : {"key", "other", "dir", "dangling"}) {
    Error e = fs_.CreateFile(path(name), "new", 0600);
    ASSERT_TRUE(e) << name;
    EXPECT_EQ(e->message(), "create " + path(name) + ": file exists");
    EXPECT_TRUE(IsExist(e)) << name;
  }
  EXPECT_EQ(fs_.ReadBinFile(path("other")), "old");
  EXPECT_TRUE(fs_.Stat(path("missing")).second);  // the link was not followed

  Error e = fs_.CreateFile(path("no-dir/key"), "x", 0600);
  ASSERT_TRUE(e);
  EXPECT_TRUE(IsNotExist(e));
}

TEST_F(FSTest, ReadRegularFileReadsOnlyASmallPlainFileAndNeverWaits) {
  put(path("key"), std::string(32, 'k'));
  // The limit is inclusive: 32 bytes with a limit of 32 are read, and 33 are refused.
  EXPECT_EQ(fs_.ReadRegularFile(path("key"), 32), std::string(32, 'k'));
  put(path("empty"), "");
  EXPECT_EQ(fs_.ReadRegularFile(path("empty"), 32), "");
  ASSERT_EQ(::symlink(path("key").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);  // no writer: an open that waited would hang
  struct Case {
    std::string name;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"key33", path("key33") + " is larger than 32 bytes"},
           {"link", "open " + path("link") + ": too many levels of symbolic links"},
           {"dir", path("dir") + " is not a regular file"},
           {"fifo", path("fifo") + " is not a regular file"},
           {"missing", "open " + path("missing") + ": no such file or directory"},
       }) {
    if (c.name == "key33") put(path("key33"), std::string(33, 'k'));
    try {
      (void)fs_.ReadRegularFile(path(c.name), 32);
      ADD_FAILURE() << c.name << " was read";
    } catch (const WrappedError& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }
}

TEST_F(FSTest, RemoveTakesFilesLinksAndEmptyDirectoriesAndAcceptsMissingPaths) {
  put(path("file"), "x");
  ASSERT_EQ(::symlink("file", path("link").c_str()), 0);
  ASSERT_EQ(::mkdir(path("empty").c_str(), 0755), 0);
  // The link is removed before the file it names, and a missing path counts as success.
  for (const char* name : {"link", "empty", "missing", "file"}) {
    EXPECT_FALSE(AsError([&] { fs_.Remove(path(name)); })) << name;
  }
  EXPECT_EQ(names(dir_), std::set<std::string>{});

  ASSERT_EQ(::mkdir(path("full").c_str(), 0755), 0);
  put(path("full/x"), "x");
  Error full = AsError([&] { fs_.Remove(path("full")); });
  ASSERT_TRUE(full);
  // A non-empty directory is not removed and reports "directory not empty".
  EXPECT_EQ(full->message(), "remove " + path("full") + ": directory not empty");
}

TEST_F(FSTest, MkdirMakesParentsAndAcceptsWhatExists) {
  // With mask 022, mode 0777 becomes 0755 for the parents too. An existing path, even with a
  // trailing slash or another mode, is accepted, while a path under a plain file fails with "not a
  // directory".
  Umask mask(022);
  ASSERT_FALSE(AsError([&] { fs_.Mkdir(path("a/b/c"), 0777); }));
  EXPECT_EQ(mode_of(path("a")), 0755u);
  EXPECT_EQ(mode_of(path("a/b/c")), 0755u);
  EXPECT_FALSE(AsError([&] { fs_.Mkdir(path("a/b/c"), 0777); }));
  EXPECT_FALSE(AsError([&] { fs_.Mkdir(path("a/b/"), 0700); }));
  put(path("plain"), "x");
  Error under_file = AsError([&] { fs_.Mkdir(path("plain/sub"), 0755); });
  ASSERT_TRUE(under_file);
  EXPECT_EQ(under_file->message(), "mkdir " + path("plain/sub") + ": not a directory");
}

TEST_F(FSTest, ChmodSetsExactlyTheModeAndReportsAMissingPath) {
  Umask mask(022);
  // Mkdir applies the umask: 0644 with mask 022 stays 0644, leaving the directory unsearchable.
  // Chmod then sets 0755 exactly.
  ASSERT_FALSE(AsError([&] { fs_.Mkdir(path("dir"), 0644); }));
  EXPECT_EQ(mode_of(path("dir")), 0644u);
  ASSERT_FALSE(AsError([&] { fs_.Chmod(path("dir"), 0755); }));
  EXPECT_EQ(mode_of(path("dir")), 0755u);
  Error missing = AsError([&] { fs_.Chmod(path("missing"), 0755); });
  ASSERT_TRUE(missing);
  EXPECT_TRUE(IsNotExist(missing));
  EXPECT_EQ(missing->message(), "chmod " + path("missing") + ": no such file or directory");
}

TEST_F(FSTest, SymlinkKeepsTheTargetAsGivenAndRefusesAnExistingLink) {
  // The target is stored as the given relative text, not resolved against the directory.
  ASSERT_FALSE(fs_.Symlink("../sites-available/t1.conf", path("t1.conf")));
  char buffer[256];
  ssize_t n = ::readlink(path("t1.conf").c_str(), buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "../sites-available/t1.conf");

  Error again = fs_.Symlink("elsewhere", path("t1.conf"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(IsExist(again));
  EXPECT_FALSE(IsNotExist(again));
  // Also when the error is wrapped in a longer message.
  EXPECT_TRUE(IsExist(Error(NewError("enable t1: %v", again))));
}

TEST_F(FSTest, StatFollowsTheLinkAndReportsAMissingPath) {
  put(path("file"), "12345");
  ASSERT_EQ(::symlink("file", path("link").c_str()), 0);
  // Stat follows the link, so the size is the target's five bytes.
  auto [st, error] = fs_.Stat(path("link"));
  EXPECT_FALSE(error);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 5);

  ASSERT_EQ(::symlink("gone", path("dangling").c_str()), 0);
  for (const char* name : {"missing", "dangling"}) {
    auto [unused, missing] = fs_.Stat(path(name));
    ASSERT_TRUE(missing) << name;
    EXPECT_TRUE(IsNotExist(missing)) << name;
    EXPECT_FALSE(IsExist(missing)) << name;
    EXPECT_EQ(missing->message(), "stat " + path(name) + ": no such file or directory");
  }
  // No error is never not-exist, and a message that merely contains "file exists" without an errno
  // is not an exist error.
  EXPECT_FALSE(IsNotExist(std::nullopt));
  EXPECT_FALSE(IsExist(Error(NewError("file exists somewhere"))));
}

// The kinds are read from the errno alone, whichever adapter made the error.
TEST(FSKinds, EveryErrnoOfAnExistingPathIsExistAndOnlyENOENTIsNotExist) {
  struct Case {
    int errno_value;
    bool exist, not_exist;
  } cases[] = {
      {EEXIST, true, false}, {ENOTEMPTY, true, false}, {ENOENT, false, true}, {EACCES, false, false}, {0, false, false},
  };
  for (const Case& c : cases) {
    // Each error carries the errno text in its message; the wrapped copy must keep the same kind.
    Error e = SystemError("op /x: " + ErrnoText(c.errno_value), c.errno_value);
    EXPECT_EQ(IsExist(e), c.exist) << c.errno_value;
    EXPECT_EQ(IsNotExist(e), c.not_exist) << c.errno_value;
    EXPECT_EQ(IsExist(Error(NewError("wrapped: %v", e))), c.exist) << c.errno_value;
  }
}

}  // namespace
}  // namespace vo
