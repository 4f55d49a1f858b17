// LocalFS: the host's own file system through POSIX calls.
//
// Stateless and thread-safe (see host/fs.h for the promises). Error texts name
// the operation, the path and the reason in lower case, as in
// "open /etc/x: no such file or directory"; IsExist and IsNotExist recognise
// those reasons at the end of an error's text, so they hold also for an error
// that wraps one of these in a longer message.
#pragma once

#include <string>
#include <utility>

#include "host/fs.h"

namespace vo {

class LocalFS : public FS {
 public:
  Error Chmod(const std::string& path, unsigned mode) override;
  Error CreateFile(const std::string& path, const std::string& data, unsigned mode) override;
  bool IsExist(const Error& error) override;
  bool IsNotExist(const Error& error) override;
  Error Mkdir(const std::string& path, unsigned mode) override;
  std::string ReadBinFile(const std::string& path) override;
  std::string ReadFile(const std::string& path) override;
  std::string ReadRegularFile(const std::string& path, size_t max_size) override;
  Error Remove(const std::string& path) override;
  std::pair<struct stat, Error> Stat(const std::string& path) override;
  Error Symlink(const std::string& target, const std::string& link) override;
  Error WriteFile(const std::string& path, const std::string& data, unsigned mode) override;
};

}  // namespace vo
