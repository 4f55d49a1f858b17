#include "core/error.h"

#include <cstring>
#include <new>

namespace vo {

const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

WrappedError current_error(const char* file, int line) {
  try {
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
