// The error convention of the whole system.
//
// One rule for failures: an operation raises (throws a WrappedError, or lets a
// library's exception pass) what its callers only pass on, and returns a value
// only where its callers branch on it: the exit code and standard error of a
// command, a probe whose callers want a default, a kind of failure that is an
// answer (a path that is missing, a link that is there already). A returned
// failure is an `Error`, an optional WrappedError that is empty when the
// operation succeeded, or a result that carries one; each interface says in
// one line which of its operations return. `Try` runs a function and turns
// whatever it raised into one WrappedError handed to `Catch`'s handler; a
// caller that must act on a failure before it passes on (record it, reply,
// undo a step) catches it so with `AsError` and raises it again.
//
// An error keeps the errno of the operating system failure it stands for as a
// field, so copying it into an `Error`, raising it and catching it as a
// WrappedError keep its kind; nobody reads the text to tell kinds apart. Every
// failure of a system call is a `SystemError`. An interface whose answer comes
// in an error's shape (a look-up that found nothing) marks it with an
// `ErrorKind` of its own, a field apart from the errno: no system failure
// carries it, however it was made or wrapped.
//
// Thread-safe: values only.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/format.h"

namespace vo {

// What an error stands for besides its text.
enum class ErrorKind {
  // A failure: of a system call when the errno is set, of anything else when not.
  kFailure,
  // An answer, not a failure: what was looked up is not there (a name without
  // rows in the SIP proxy's database). Only the interface that gives the
  // answer makes it; wrapping an error ("context: %v") never passes it on.
  kNotFound,
};

class WrappedError : public std::exception {
 public:
  WrappedError(std::string message, std::string filename, int line, int errno_value = 0,
               ErrorKind kind = ErrorKind::kFailure)
      : message_(std::move(message)), filename_(std::move(filename)), line_(line), errno_(errno_value), kind_(kind) {}

  // What every consumer shows: the message alone.
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  // Base name of the source file that raised it, and the line; shown only in
  // the hub's debug lines.
  const std::string& filename() const { return filename_; }
  int line() const { return line_; }
  // The errno of the operating system failure this error is, or wraps; 0 when
  // it stands for none.
  int errno_value() const { return errno_; }
  ErrorKind kind() const { return kind_; }

 private:
  std::string message_;
  std::string filename_;
  int line_;
  int errno_;
  ErrorKind kind_;
};

// An operation's returned error: empty when there is none.
using Error = std::optional<WrappedError>;

// The failure of a system call: its text, and its errno as the WrappedError's
// own field, so it survives being copied into an `Error` or caught as a
// WrappedError, and IsExist/IsNotExist (host/fs.h) read it.
class SystemError : public WrappedError {
 public:
  SystemError(std::string message, int errno_value, std::string filename = "fs.cc", int line = 0)
      : WrappedError(std::move(message), std::move(filename), line, errno_value) {}
};

// Some texts made here and in core/format.h ("strconv.ParseInt: ...", the "%v"
// form of a value, "<nil>" for an empty error) look foreign but are observable:
// callers compare them and stored files hold them, so they stay as they are.
inline std::string ToText(const WrappedError& e) { return e.message(); }
inline std::string ToText(const Error& e) { return e ? e->message() : std::string("<nil>"); }

const char* base_name(const char* path);

// The operating system's description of an errno value, starting in lower case
// ("no such file or directory"); "errno N" for a value it does not know.
// Thread-safe (no shared buffer), the one errno-to-text helper of the tree.
std::string ErrnoText(int errno_value);

// The errno of an error value (a WrappedError, or an optional one), 0 for any
// other value.
template <class V>
int errno_of(const V& value) {
  if constexpr (std::is_base_of_v<WrappedError, V>) {
    return value.errno_value();
  } else if constexpr (requires { value->errno_value(); }) {
    return value ? value->errno_value() : 0;
  } else {
    return 0;
  }
}
// The errno of the first argument that is an error with one.
template <class... A>
int wrapped_errno(const A&... args) {
  int found = 0;
  ((found = found != 0 ? found : errno_of(args)), ...);
  return found;
}

// A text format is filled with the arguments; any other value (a library's
// exception, an Error) becomes the error with that value's text. An error
// among the values lends the new error its errno: "context: %v" keeps the kind.
template <class... A>
WrappedError make_error(const char* file, int line, std::string_view format, const A&... args) {
  return WrappedError(Format(format, args...), base_name(file), line, wrapped_errno(args...));
}
template <class... A>
WrappedError make_error(const char* file, int line, const std::string& format, const A&... args) {
  return WrappedError(Format(format, args...), base_name(file), line, wrapped_errno(args...));
}
template <class... A>
WrappedError make_error(const char* file, int line, const char* format, const A&... args) {
  return WrappedError(Format(format, args...), base_name(file), line, wrapped_errno(args...));
}
// clang-format off
template <class V, class... A>
  requires(!std::is_convertible_v<const V&, std::string_view>)
WrappedError make_error(const char* file, int line, const V& value, const A&...) {
  // clang-format on
  return WrappedError(ToText(value), base_name(file), line, errno_of(value));
}

// NewError(format, args...) -> WrappedError carrying this call's file and line.
#define NewError(...) ::vo::make_error(__FILE__, __LINE__, __VA_ARGS__)

// NewSystemError(errno_value, format, args...) -> the SystemError of that errno
// with the filled format as its text, carrying this call's file and line.
#define NewSystemError(errno_value, ...) \
  ::vo::SystemError(::vo::Format(__VA_ARGS__), errno_value, ::vo::base_name(__FILE__), __LINE__)

// The result of Try: the error raised inside it, or nothing.
class Caught {
 public:
  Caught() = default;
  explicit Caught(WrappedError e) : error_(std::move(e)) {}

  // Calls the handler with the error when something was raised; returns *this.
  template <class H>
  const Caught& Catch(H&& handler) const {
    if (error_) handler(*error_);
    return *this;
  }
  bool raised() const { return error_.has_value(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
};

// The raised value of the current exception as a WrappedError: an error value
// stays itself, a run-time fault or a library exception becomes an error with
// its own text, a raised text becomes an error with that text.
WrappedError current_error(const char* file, int line);

template <class F>
Caught Try(F&& function) noexcept {
  try {
    std::forward<F>(function)();
    return Caught();
  } catch (...) {
    return Caught(current_error(__FILE__, __LINE__));
  }
}

// Runs a function whose failure is returned: whatever it raised becomes the
// returned error.
template <class F>
Error AsError(F&& function) noexcept {
  return Try(std::forward<F>(function)).error();
}

}  // namespace vo
