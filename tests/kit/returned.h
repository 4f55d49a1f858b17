// Returned(operation): the value an operation that raises returned, paired with
// the error it raised instead (the value is then its default), for a test that
// looks at both:
//
//   auto [addresses, error] = Returned([&] { return system.GetIPAddresses("lo"); });
#pragma once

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

}  // namespace vo::testing
