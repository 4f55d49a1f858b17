// LocalApache: the web front adapter on the host's Apache configuration tree
// /etc/apache2/, through `vo::fs` (files and links), `vo::shell` (the reload),
// `vo::host_system` (the host domain) and the store (tenants, whitelists and
// the second host domain).
//
// Stateless; see host/apache.h for the promises. Files are written with mode
// 0644 through an atomic rename; the includes directory is made with 0755 (an
// existing one without search permission is given 0755, so Apache's workers
// can enter it).
//
// Nothing reaches the configuration text unchecked: a tenant name must be a
// container name (it is also part of the file names), a tenant address an
// IPv4 address, every whitelist address an address or network
// (`Valid::IPAddress`) and the second host domain a DNS name. Anything else
// raises before a file is written. A tenant without an address gets no site
// (its site and link are removed): "ws://:3040" would make Apache refuse the
// whole configuration, and every later reload with it.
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

#include <string>
#include <vector>

#include "host/apache.h"
#include "store/tenants.h"

namespace vo {

// The inputs of one tenant's site.
struct container_vhost {
  std::string fqdn;         // the host domain
  std::string fqdn2;        // the second host domain; "" for none
  std::string name;         // the tenant name
  std::string ip4_address;  // the tenant's address
  // The allowed source addresses; empty: every source.
  std::vector<std::string> whitelist;
};

// The site's text: port 80 redirects to HTTPS; port 443 proxies the tenant's
// web and WebSocket paths, behind a "Require ip" block when the allowed list
// is not empty. Indented with tabs; every line ends with a line feed.
std::string vhost_text(const container_vhost& vhost);
// The host whitelist include: one "Require ip" line per address.
std::string host_whitelist_text(const std::vector<std::string>& addresses);

class LocalApache : public Apache {
 public:
  static constexpr const char* kConfigDir = "/etc/apache2";

  // `config_dir` is the configuration tree (tests move it). The certificate
  // paths inside the site text are the host's whatever the tree.
  explicit LocalApache(std::string config_dir = kConfigDir);

  void Apply() override;
  void EnableSite(const std::string& name) override;
  void GenerateAliasConfig(const std::string& domain) override;
  void GenerateHostWhitelist() override;
  void GenerateVirtualHost(const std::string& id) override;
  void GenerateVirtualHosts() override;
  bool HasSite(const std::string& name) override;
  void RemoveSite(const std::string& name) override;

  // Removes the tenant's enabled-site link; a missing link is fine.
  void DisableSite(const std::string& name);
  // Writes the tenant's site (its web whitelist addresses, followed by the
  // host's when there are some, are the allowed list; an address "0.0.0.0" or
  // "0.0.0.0/0" among them lifts the restriction) and enables it. A tenant
  // without an address has its site and link removed instead.
  void generate_vhost(const std::string& fqdn, const std::string& fqdn2, const Tenant& tenant,
                      const std::vector<std::string>& host_web_addresses);

 private:
  std::string site_path(const std::string& name) const;
  std::string link_path(const std::string& name) const;
  void make_includes_dir();

  std::string dir_;
};

}  // namespace vo
