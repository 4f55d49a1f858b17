// LocalFS: the host's own file system through POSIX calls.
//
// Stateless and thread-safe (see host/fs.h for the promises). Error texts name
// the operation, the path and the reason in lower case, as in
// "open /etc/x: no such file or directory"; every such error carries its errno,
// which IsExist and IsNotExist read.
#pragma once

#include <string>
#include <utility>

#include "host/fs.h"

namespace vo {

class LocalFS : public FS {
 public:
  void Chmod(const std::string& path, unsigned mode) override;
  Error CreateFile(const std::string& path, const std::string& data, unsigned mode) override;
  void Mkdir(const std::string& path, unsigned mode) override;
  std::string ReadBinFile(const std::string& path) override;
  std::string ReadFile(const std::string& path) override;
  std::string ReadRegularFile(const std::string& path, size_t max_size) override;
  void Remove(const std::string& path) override;
  std::pair<struct stat, Error> Stat(const std::string& path) override;
  Error Symlink(const std::string& target, const std::string& link) override;
  void WriteFile(const std::string& path, const std::string& data, unsigned mode) override;
};

}  // namespace vo
