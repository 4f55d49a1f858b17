// The local administration proof: a "nonce" and a "token" made under the
// per-installation administration key. The command-line client modes send one
// with each request they make of the running server. Each nonce is accepted
// once for the life of the process: a pair seen before is refused like an
// invalid one.
//
// Thread-safe: yes.
#pragma once

#include <string_view>

namespace vo {

// Checks an administration proof (both trimmed here) and, when it is valid,
// remembers its nonce so that it is never accepted again. False for a wrong
// length, a wrong token or a nonce already accepted (and while no
// administration key is loaded); raises the decoder's error for a
// 64-character nonce that is not hexadecimal.
bool CheckAdministrationProof(std::string_view nonce, std::string_view token);

// Forgets every accepted nonce (tests only).
void ForgetAcceptedNonces();

}  // namespace vo
