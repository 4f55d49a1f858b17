// LocalApache: the web front adapter on the host's Apache configuration tree
// /etc/apache2/, through `vo::fs` (files) and `vo::shell` (the reload).
//
// Stateless; see host/apache.h for the promises. Every file is written with
// mode 0644 through an atomic rename.
#pragma once

#include <string>

#include "host/apache.h"

namespace vo {

class LocalApache : public Apache {
 public:
  void Apply() override;
  void EnableContainer(const std::string& name) override;
  // Refuses a domain with characters other than letters, digits, ".", "-",
  // "_" and "*": the text goes into the configuration as it is.
  void GenerateAliasConfig(const std::string& domain) override;
  void GenerateHostWhitelist() override;
  void GenerateVirtualHost(const std::string& id) override;
  void GenerateVirtualHosts() override;
  void RemoveContainer(const std::string& name) override;
};

}  // namespace vo
