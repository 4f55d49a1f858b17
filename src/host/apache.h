// Apache: the web front's virtual hosts and include files under /etc/apache2/.
//
// Not locked: tenant tasks call it one at a time and the settings actions call
// it on their own request thread; every file is replaced by an atomic rename.
// Every operation raises the first error it meets; nothing written is taken
// back. Only Apply reloads Apache.
#pragma once

#include <cstdint>
#include <string>

namespace vo {

class Apache {
 public:
  virtual ~Apache() = default;
  // Reloads Apache ("systemctl reload apache2"); raises the ShellError.
  virtual void Apply() = 0;
  // Replaces the tenant's enabled-site link; an existing link counts as success.
  virtual void EnableContainer(const std::string& name) = 0;
  // Makes the includes directory; writes "ServerAlias DOMAIN\n" to the alias
  // include, or removes it when the domain is empty.
  virtual void GenerateAliasConfig(const std::string& domain) = 0;
  // Writes (or removes, when there are no web addresses) the host whitelist include.
  virtual void GenerateHostWhitelist() = 0;
  // Writes and enables one tenant's site; an unknown identifier does nothing.
  virtual void GenerateVirtualHost(int64_t id) = 0;
  // Writes and enables the site of every stored tenant.
  virtual void GenerateVirtualHosts() = 0;
  // Disables the tenant's site and removes its file; missing files are fine.
  virtual void RemoveContainer(const std::string& name) = 0;
};

// Forwards every operation to another adapter: a test derives from it and
// overrides the one operation it wants to fail or observe, keeping the rest real.
class ApacheWrapper : public Apache {
 public:
  explicit ApacheWrapper(Apache* target) : target_(target) {}
  Apache* target() const { return target_; }

  void Apply() override { target_->Apply(); }
  void EnableContainer(const std::string& name) override { target_->EnableContainer(name); }
  void GenerateAliasConfig(const std::string& domain) override { target_->GenerateAliasConfig(domain); }
  void GenerateHostWhitelist() override { target_->GenerateHostWhitelist(); }
  void GenerateVirtualHost(int64_t id) override { target_->GenerateVirtualHost(id); }
  void GenerateVirtualHosts() override { target_->GenerateVirtualHosts(); }
  void RemoveContainer(const std::string& name) override { target_->RemoveContainer(name); }

 private:
  Apache* target_;
};

// The process-wide web front adapter; set at start-up (tests swap in fakes).
extern Apache* apache;

}  // namespace vo
