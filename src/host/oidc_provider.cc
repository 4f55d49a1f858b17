#include "host/oidc_provider.h"

namespace vo {
OidcProvider* oidc_provider = nullptr;
}  // namespace vo
