/*
 * Makes the state folder when missing (an existing one is fine), opens it as a directory and takes
 * an exclusive non-blocking flock on it, returning an empty string on success or a formatted
 * reason naming the failing step.
 */
#include "app/state_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.h"
#include "core/format.h"

namespace vo {

std::string LockStateFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    return Format("cannot make the state folder %s: %s", folder, ErrnoText(errno));
  }
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Format("cannot open the state folder %s: %s", folder, ErrnoText(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is saved before close, which may overwrite it.
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return Format("another server runs on the state folder %s", folder);
    return Format("cannot lock the state folder %s: %s", folder, ErrnoText(error));
  }
  // Held, open, until the process ends.
  return "";
}

}  // namespace vo
