// Apache: the web front's virtual hosts and include files under /etc/apache2/.
//
// Each tenant has one site, "sites-available/container-NAME.conf", enabled by
// the link "sites-enabled/container-NAME.conf"; the host's own site may include
// the two files of "includes/" (an extra server alias, the host whitelist).
// The enabled-site link is what makes a tenant "configured" for the tenant
// operations (HasSite). What a site or the host whitelist include holds is
// decided above (plan/site.h) from the records the tenant layer reads
// (tenants/configure.h: GenerateVirtualHost of a tenant identifier,
// GenerateVirtualHosts, GenerateHostWhitelist); the adapter writes what it is
// handed.
//
// Not locked: tenant tasks call it one at a time and the settings actions call
// it on their own request thread; every file is replaced by an atomic rename,
// so Apache never reads half a file. Raises or returns: every operation raises
// the first error it meets; nothing already written is taken back. Only Apply reloads Apache:
// callers call it once after their changes.
#pragma once

#include <optional>
#include <string>

namespace vo {

// One tenant's site as decided for it (plan/site.h, `TenantSite`).
struct VirtualHost {
  std::string name;                 // the tenant name: its site and link are named after it
  std::optional<std::string> text;  // the site's text; none for a tenant without an address
};

class Apache {
 public:
  virtual ~Apache() = default;
  // Reloads Apache ("systemctl reload apache2"); raises the ShellError.
  virtual void Apply() = 0;
  // Replaces the tenant's enabled-site link; a link made meanwhile by another
  // caller counts as success.
  virtual void EnableSite(const std::string& name) = 0;
  // Makes the includes directory; writes "ServerAlias DOMAIN\n" to the alias
  // include, or removes it when the domain is empty. Raises for a domain that
  // is not a DNS name.
  virtual void GenerateAliasConfig(const std::string& domain) = 0;
  // Makes the includes directory and writes TEXT to the host whitelist
  // include; without a text removes the include (and makes no directory).
  virtual void GenerateHostWhitelist(const std::optional<std::string>& text) = 0;
  // Writes the site's text to the tenant's site and enables it; a site
  // without a text has its file and link removed instead.
  virtual void GenerateVirtualHost(const VirtualHost& site) = 0;
  // Whether the tenant's site is enabled: its link is there and leads to a
  // file (a link whose site file is gone counts as none); raises any other
  // error of the look-up.
  virtual bool HasSite(const std::string& name) = 0;
  // Disables the tenant's site and removes its file; missing files are fine.
  virtual void RemoveSite(const std::string& name) = 0;
};

// Forwards every operation to another adapter: a test derives from it and
// overrides the one operation it wants to fail or observe, keeping the rest real.
class ApacheWrapper : public Apache {
 public:
  explicit ApacheWrapper(Apache* target) : target_(target) {}
  Apache* target() const { return target_; }

  void Apply() override { target_->Apply(); }
  void EnableSite(const std::string& name) override { target_->EnableSite(name); }
  void GenerateAliasConfig(const std::string& domain) override { target_->GenerateAliasConfig(domain); }
  void GenerateHostWhitelist(const std::optional<std::string>& text) override { target_->GenerateHostWhitelist(text); }
  void GenerateVirtualHost(const VirtualHost& site) override { target_->GenerateVirtualHost(site); }
  bool HasSite(const std::string& name) override { return target_->HasSite(name); }
  void RemoveSite(const std::string& name) override { target_->RemoveSite(name); }

 private:
  Apache* target_;
};

// The process-wide web front adapter; set at start-up (tests swap in fakes).
extern Apache* apache;

}  // namespace vo
