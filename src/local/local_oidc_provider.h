// LocalOidcProvider: the provider's endpoints over libcurl.
//
// Thread-safe (see host/oidc_provider.h). Each request uses an easy handle of
// its own, without signals (CURLOPT_NOSIGNAL: name resolution runs in
// libcurl's resolver thread, so the time limit holds there too), with the
// protocols limited to http and https, redirects not followed, peer and host
// verification on against the system's certificate store, and the time limit
// on the whole transfer. libcurl is initialised once, on first use.
#pragma once

#include "host/oidc_provider.h"

namespace vo {

class LocalOidcProvider : public OidcProvider {
 public:
  std::pair<std::string, Error> Get(const std::string& url, std::chrono::milliseconds limit) override;
  std::pair<std::string, Error> Post(const std::string& url, const std::string& content_type, const std::string& body,
                                     std::chrono::milliseconds limit) override;
};

}  // namespace vo
