// FS: every host file the system reads or writes.
//
// Thread-safe: the local implementation is stateless; call from any thread.
// Raises or returns: CreateFile, Stat and Symlink return their error, whose kind
// (IsExist, IsNotExist) callers branch on; every other operation raises the
// system's error; that split is part of the interface's contract and stays.
// Removing a missing path and making an existing directory are success.
// WriteFile replaces a file atomically through a temporary file in the same
// directory: a reader sees the whole old or the whole new content.
#pragma once

#include <sys/stat.h>

#include <string>
#include <utility>

#include "core/error.h"

namespace vo {

// True when the error's errno means "file already exists" (EEXIST, or
// ENOTEMPTY) / "no such file or directory" (ENOENT); false for no error. An
// error that wraps one as "context: %v" keeps its errno, so this holds for it
// too. Plain functions of the error: every adapter, real or fake, is read alike.
bool IsExist(const Error& error);
bool IsNotExist(const Error& error);

class FS {
 public:
  virtual ~FS() = default;
  // Sets the permission bits of the path (following a final symbolic link) to
  // exactly `mode`.
  virtual void Chmod(const std::string& path, unsigned mode) = 0;
  // Makes a new file holding `data` with exactly the permission bits `mode`,
  // written and synced before it returns. Never replaces anything: whatever
  // is at the path already (a file, a directory, a link, even a dangling one)
  // stays as it is and gives an IsExist error. A failed write removes the new
  // file again.
  virtual Error CreateFile(const std::string& path, const std::string& data, unsigned mode) = 0;
  // Makes the directory and its missing parents with `mode` (less the umask).
  virtual void Mkdir(const std::string& path, unsigned mode) = 0;
  // The whole file; raises.
  virtual std::string ReadBinFile(const std::string& path) = 0;
  // The whole file with leading and trailing white space removed; raises.
  virtual std::string ReadFile(const std::string& path) = 0;
  // The whole content of a regular file of at most `max_size` bytes, opened
  // without following a final symbolic link (and without waiting on a pipe);
  // raises the system's error, "PATH is not a regular file" or "PATH is larger
  // than N bytes".
  virtual std::string ReadRegularFile(const std::string& path, size_t max_size) = 0;
  // Removes a file, link or empty directory; a missing path is success.
  virtual void Remove(const std::string& path) = 0;
  // The status of the path, following a final symbolic link.
  virtual std::pair<struct stat, Error> Stat(const std::string& path) = 0;
  // Makes the link `link` with content `target` as given; an existing link is an IsExist error.
  virtual Error Symlink(const std::string& target, const std::string& link) = 0;
  // Replaces the file atomically; the result has exactly the permission bits `mode`.
  virtual void WriteFile(const std::string& path, const std::string& data, unsigned mode) = 0;
};

// Forwards every operation to another adapter: a test derives from it and
// overrides the one operation it wants to fail or observe, keeping the rest real.
class FSWrapper : public FS {
 public:
  explicit FSWrapper(FS* target) : target_(target) {}
  FS* target() const { return target_; }

  void Chmod(const std::string& path, unsigned mode) override { target_->Chmod(path, mode); }
  Error CreateFile(const std::string& path, const std::string& data, unsigned mode) override {
    return target_->CreateFile(path, data, mode);
  }
  void Mkdir(const std::string& path, unsigned mode) override { target_->Mkdir(path, mode); }
  std::string ReadBinFile(const std::string& path) override { return target_->ReadBinFile(path); }
  std::string ReadFile(const std::string& path) override { return target_->ReadFile(path); }
  std::string ReadRegularFile(const std::string& path, size_t max_size) override {
    return target_->ReadRegularFile(path, max_size);
  }
  void Remove(const std::string& path) override { target_->Remove(path); }
  std::pair<struct stat, Error> Stat(const std::string& path) override { return target_->Stat(path); }
  Error Symlink(const std::string& target, const std::string& link) override { return target_->Symlink(target, link); }
  void WriteFile(const std::string& path, const std::string& data, unsigned mode) override {
    target_->WriteFile(path, data, mode);
  }

 private:
  FS* target_;
};

// The process-wide file system; set at start-up (tests swap in fakes).
extern FS* fs;

}  // namespace vo
