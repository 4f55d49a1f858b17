// Returned(operation): the value an operation that raises returned, paired with
// the error it raised instead (the value is then its default), for a test that
// looks at both:
//
//   auto [addresses, error] = Returned([&] { return system.GetIPAddresses("lo"); });
//
// raised(operation): the message of what it raised alone.
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/error.h"

namespace vo::testing {

template <class F>
auto Returned(F&& operation) {
  std::pair<std::decay_t<decltype(operation())>, Error> result;
  result.second = AsError([&] { result.first = operation(); });
  return result;
}

// The message of what f raised; empty when it raised nothing.
inline std::string raised(const std::function<void()>& f) {
  std::string message;
  Try(f).Catch([&](const WrappedError& e) { message = e.message(); });
  return message;
}

}  // namespace vo::testing
