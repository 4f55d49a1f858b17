// The local administration proof: a "nonce" and a "token" made under the
// per-installation administration key. The command-line client modes send one
// with each request they make of the running server. Each nonce is accepted
// once for the life of the process: a pair seen before is refused like an
// invalid one.
//
// Thread-safe: yes.
#pragma once

#include <string_view>
#include <utility>

#include "core/error.h"

namespace vo {

// Checks an administration proof (both trimmed here) and, when it is valid,
// remembers its nonce so that it is never accepted again. (valid, error): not
// valid without error for a wrong length, a wrong token or a nonce already
// accepted; the decoder's error for a 64-character nonce that is not
// hexadecimal (and while no administration key is loaded).
std::pair<bool, Error> CheckAdministrationProof(std::string_view nonce, std::string_view token);

// Forgets every accepted nonce (tests only).
void ForgetAcceptedNonces();

}  // namespace vo
