// The administration proof over Util::VerifyResetToken, whose (valid, error)
// pair the utilities' contract fixes: a pair that is not valid is refused, and
// the decoder's error is raised.
#include "auth/admin_proof.h"

#include <mutex>
#include <set>
#include <string>

#include "core/text.h"
#include "core/util.h"

namespace vo {
namespace {

std::mutex nonces_mutex;
std::set<std::string>& accepted_nonces() {
  static auto* nonces = new std::set<std::string>();
  return *nonces;
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

bool CheckAdministrationProof(std::string_view nonce_text, std::string_view token_text) {
  // Without the administration key no proof can be checked: every one is refused.
  if (!Util::HasAdminKey()) return false;
  std::string nonce = TrimSpace(nonce_text);
  std::string token = TrimSpace(token_text);
  auto [valid, error] = Util::VerifyResetToken(nonce, token);
  if (error) throw *error;
  if (!valid) return false;
  // Upper- and lowercase digits name the same nonce.
  std::lock_guard lock(nonces_mutex);
  return accepted_nonces().insert(lower(nonce)).second;
}

void ForgetAcceptedNonces() {
  std::lock_guard lock(nonces_mutex);
  accepted_nonces().clear();
}

}  // namespace vo
