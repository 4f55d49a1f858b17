// LocalApache: the web front adapter on the host's Apache configuration tree
// /etc/apache2/, through `vo::fs` (files and links) and `vo::shell` (the
// reload). It writes the sites and includes it is handed (decided by
// plan/site.h) and reads neither the store nor the host's facts.
//
// Stateless; see host/apache.h for the promises. Files are written with mode
// 0644 through an atomic rename; the includes directory is made with 0755 (an
// existing one without search permission is given 0755, so Apache's workers
// can enter it).
//
// A tenant name must be a container name (it is part of the file names) and
// the alias domain a DNS name; anything else raises before a file is written.
//
// A failed reload writes the ERROR record "Failed to reload Apache"
// {"category": "CONFIGURATION", "event": "web-front-reload-failed", "error":
// the exit-status text, "stderr": the command's standard error, its control
// characters escaped and cut after 2,048 bytes} before it raises.
//
// Debug lines (with the debug option): "Error generating virtual host for %s:
// %v", "Creating symlink %s -> %s", "Error enabling virtual host for %s: %v",
// "Error disabling virtual host for %s: %v", "Error removing virtual host for
// %s: %v".
#pragma once

#include <optional>
#include <string>

#include "host/apache.h"

namespace vo {

class LocalApache : public Apache {
 public:
  static constexpr const char* kConfigDir = "/etc/apache2";

  // `config_dir` is the configuration tree (tests move it). The certificate
  // paths inside the site text are the host's whatever the tree.
  explicit LocalApache(std::string config_dir = kConfigDir);

  void Apply() override;
  void EnableSite(const std::string& name) override;
  void GenerateAliasConfig(const std::string& domain) override;
  void GenerateHostWhitelist(const std::optional<std::string>& text) override;
  void GenerateVirtualHost(const VirtualHost& site) override;
  bool HasSite(const std::string& name) override;
  void RemoveSite(const std::string& name) override;

  // Removes the tenant's enabled-site link; a missing link is fine.
  void DisableSite(const std::string& name);

 private:
  std::string site_path(const std::string& name) const;
  std::string link_path(const std::string& name) const;
  void make_includes_dir();

  std::string dir_;
};

}  // namespace vo
