// Fakes of the host interfaces the store reaches at start-up: an in-memory FS
// and an Apache that records the alias it was asked for.
#pragma once

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/apache.h"
#include "host/fs.h"

namespace vo::testing {

// Keeps files in a map keyed by the exact path text, with no directory tree: a path known only
// from Mkdir is not a file, so ReadFile, Chmod and Stat on it report ENOENT.
class FakeFS : public FS {
 public:
  struct File {
    std::string data;
    unsigned mode = 0;
  };
  std::map<std::string, File> files;
  // Every Mkdir path in call order, repeats kept; Mkdir never fails.
  std::vector<std::string> dirs;
  std::optional<std::string> fail_write;  // WriteFile of this path fails

  void Chmod(const std::string& path, unsigned mode) override {
    auto it = files.find(path);
    if (it == files.end()) throw SystemError(Format("chmod %s: no such file or directory", path), ENOENT);
    it->second.mode = mode;
  }
  // Unlike WriteFile, refuses any existing path with EEXIST and keeps the old contents.
  Error CreateFile(const std::string& path, const std::string& data, unsigned mode) override {
    if (files.count(path)) return SystemError(Format("create %s: file exists", path), EEXIST);
    files[path] = File{data, mode};
    return std::nullopt;
  }
  void Mkdir(const std::string& path, unsigned) override { dirs.push_back(path); }
  std::string ReadBinFile(const std::string& path) override { return ReadFile(path); }
  std::string ReadFile(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) throw SystemError(Format("open %s: no such file or directory", path), ENOENT);
    return it->second.data;
  }
  // Reads the whole file before the check, so a file of exactly max_size bytes passes.
  std::string ReadRegularFile(const std::string& path, size_t max_size) override {
    std::string data = ReadFile(path);
    if (data.size() > max_size) throw NewError("%s is larger than %d bytes", path, max_size);
    return data;
  }
  // An absent path is ignored.
  void Remove(const std::string& path) override { files.erase(path); }
  // Checks presence only; a present file gets an all-zero stat, so no mode or size is reported.
  std::pair<struct stat, Error> Stat(const std::string& path) override {
    struct stat st {};
    if (!files.count(path)) return {st, SystemError(Format("stat %s: no such file or directory", path), ENOENT)};
    return {st, std::nullopt};
  }
  // The target is ignored; the link becomes a file holding "->" with mode 0777, replacing any file
  // at that path.
  Error Symlink(const std::string&, const std::string& link) override {
    files[link] = File{"->", 0777};
    return std::nullopt;
  }
  // Only the fail_write path throws, and then nothing is stored; any other path is overwritten.
  void WriteFile(const std::string& path, const std::string& data, unsigned mode) override {
    if (fail_write && *fail_write == path)
      throw SystemError(Format("open %s: no such file or directory", path), ENOENT);
    files[path] = File{data, mode};
  }
};

class FakeApache : public Apache {
 public:
  std::vector<std::string> aliases;  // every GenerateAliasConfig domain
  bool fail_alias = false;

  void Apply() override {}
  void EnableSite(const std::string&) override {}
  // Throws before recording, so aliases lists only the calls that succeeded.
  void GenerateAliasConfig(const std::string& domain) override {
    if (fail_alias) throw NewError("alias file: permission denied");
    aliases.push_back(domain);
  }
  void GenerateHostWhitelist(const std::optional<std::string>&) override {}
  void GenerateVirtualHost(const VirtualHost&) override {}
  // Always false, whatever sites were generated.
  bool HasSite(const std::string&) override { return false; }
  void RemoveSite(const std::string&) override {}
};

}  // namespace vo::testing
