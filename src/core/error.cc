/*
 * Supports the error convention: base_name trims a path to its last component for an error's
 * location, ErrnoText turns an errno into lower-case text, and current_error rethrows the active
 * exception to convert whatever was raised into a WrappedError, keeping a WrappedError as it is.
 */
#include "core/error.h"

#include <cctype>
#include <cstring>
#include <new>

namespace vo {

const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

std::string ErrnoText(int errno_value) {
  // strerrordesc_np reads a constant table: unlike strerror it shares no buffer.
  const char* description = strerrordesc_np(errno_value);
  if (!description || !*description) return "errno " + std::to_string(errno_value);
  std::string text(description);
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

WrappedError current_error(const char* file, int line) {
  try {
    // Needs an active exception, so current_error may be called only from inside a catch handler.
    throw;
  } catch (const WrappedError& e) {
    return e;
  } catch (const std::exception& e) {
    return WrappedError(e.what(), base_name(file), line);
  } catch (const std::string& s) {
    return WrappedError(s, base_name(file), line);
  } catch (const char* s) {
    return WrappedError(s ? s : "", base_name(file), line);
  } catch (...) {
    return WrappedError("unknown error", base_name(file), line);
  }
}

}  // namespace vo
