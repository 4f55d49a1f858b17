/*
 * Carries out the file operations on the host with POSIX system calls. Each failure becomes a
 * SystemError whose text is "OP PATH: reason" and which keeps the errno; it is raised or returned
 * depending on the method. WriteFile writes a randomly named temporary file in the target's
 * directory, sets its mode, closes it and renames it over the path, so readers see either the
 * whole old file or the whole new one. CreateFile refuses a path that already exists and removes
 * its own file when a later step fails. Reads retry on EINTR, and ReadRegularFile refuses a final
 * symbolic link, anything not a regular file, and anything larger than its bound.
 */
#include "local/local_fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string_view>

#include "core/text.h"
#include "local/local_shell.h"

namespace vo {
namespace {

// "OP PATH: reason", keeping errno for callers that look at the raised value.
SystemError system_error(std::string_view operation, const std::string& path, int errno_value) {
  return SystemError(Format("%s %s: %s", operation, path, ErrnoText(errno_value)), errno_value);
}

// For example, "a/b" gives "a", "/x" gives "/" and "x" gives ".". The temporary file goes here so
// that the rename stays on the target's filesystem.
std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

uint32_t random_number() {
  // Each thread seeds its own generator once, so concurrent writers share no state and need no
  // lock.
  thread_local std::mt19937 generator{std::random_device{}()};
  return generator();
}

// Writes all of `data`; false with errno set on failure.
bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // A short write only advances `done`, and the loop writes the rest.
    ssize_t r = ::write(fd, data.data() + done, data.size() - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

void LocalFS::Chmod(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) throw system_error("chmod", path, errno);
}

Error LocalFS::CreateFile(const std::string& path, const std::string& data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return system_error("create", path, errno);
  // The explicit fchmod gives the file its full `mode`, because open's mode is reduced by the
  // umask. The fsync puts the data on disk before success is reported.
  bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && write_all(fd, data) && ::fsync(fd) == 0;
  // Saved because close can overwrite errno.
  int saved = errno;
  ::close(fd);
  if (ok) return std::nullopt;
  ::unlink(path.c_str());
  return system_error("write", path, saved);
}

void LocalFS::Mkdir(const std::string& path, unsigned mode) {
  // Each prefix ending before a "/" is a parent; the path itself comes last.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    if (path[i - 1] == '/') continue;
    std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      throw system_error("mkdir", prefix, errno);
    }
  }
}

std::string LocalFS::ReadBinFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw system_error("open", path, errno);
  std::string data;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t r = ::read(fd, buffer, sizeof buffer);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw system_error("read", path, e);
    }
    if (r == 0) break;
    data.append(buffer, static_cast<size_t>(r));
  }
  ::close(fd);
  return data;
}

std::string LocalFS::ReadFile(const std::string& path) { return TrimSpace(ReadBinFile(path)); }

std::string LocalFS::ReadRegularFile(const std::string& path, size_t max_size) {
  // O_NONBLOCK keeps the open of a FIFO from blocking before fstat rejects it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw system_error("open", path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw system_error("stat", path, errno);
  if (!S_ISREG(st.st_mode)) throw NewError("%s is not a regular file", path);
  auto too_large = [&] { return NewError("%s is larger than %d bytes", path, max_size); };
  if (static_cast<uint64_t>(st.st_size) > max_size) throw too_large();
  // One byte more than allowed tells a file that grew since the stat.
  std::string data(max_size + 1, '\0');
  size_t done = 0;
  while (done < data.size()) {
    ssize_t r = ::read(fd, data.data() + done, data.size() - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw system_error("read", path, errno);
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  if (done > max_size) throw too_large();
  data.resize(done);
  return data;
}

void LocalFS::Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  int unlink_errno = errno;
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return;
  // A directory refuses unlink with EISDIR; any other path's first reason is the one to report.
  throw system_error("remove", path, unlink_errno == EISDIR ? errno : unlink_errno);
}

std::pair<struct stat, Error> LocalFS::Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {st, system_error("stat", path, errno)};
  return {st, std::nullopt};
}

Error LocalFS::Symlink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) return system_error("symlink", target + " " + link, errno);
  return std::nullopt;
}

void LocalFS::WriteFile(const std::string& path, const std::string& data, unsigned mode) {
  std::string directory = directory_of(path);
  std::string temporary;
  int fd = -1;
  // A name already taken (EEXIST) draws a new random one. The file is 0600 until the fchmod below.
  while (fd < 0) {
    temporary = directory + "/vo-didize" + std::to_string(random_number());
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) throw system_error("open", temporary + " (for " + path + ")", errno);
  }
  // The temporary file's name alone would not say which file was being written.
  auto fail = [&](std::string_view operation, int errno_value) {
    // fd is set to -1 once closed, so a failure after the close does not close it a second time.
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return system_error(operation, operation == "rename" ? temporary + " " + path : temporary + " (for " + path + ")",
                        errno_value);
  };
  if (!write_all(fd, data)) throw fail("write", errno);
  // Set before the rename, so the file never appears under `path` with other bits.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) throw fail("chmod", errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) throw fail("close", errno);
  // The rename replaces `path` in one step. If it fails, the temporary file is unlinked and the
  // old file stays.
  if (::rename(temporary.c_str(), path.c_str()) != 0) throw fail("rename", errno);
}

}  // namespace vo
