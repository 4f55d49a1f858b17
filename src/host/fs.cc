/*
 * Defines the file system pointer and the errno tests that sort an adapter's returned errors.
 */
#include "host/fs.h"

#include <cerrno>

namespace vo {
FS* fs = nullptr;

bool IsExist(const Error& error) {
  return error && (error->errno_value() == EEXIST || error->errno_value() == ENOTEMPTY);
}

bool IsNotExist(const Error& error) { return error && error->errno_value() == ENOENT; }
}  // namespace vo
