#include "local/local_apache.h"

#include "host/fs.h"

namespace vo {
namespace {

constexpr const char* kIncludesDir = "/etc/apache2/includes";
constexpr const char* kAliasFile = "/etc/apache2/includes/000-qorn-alias.conf";

bool is_domain_text(const std::string& text) {
  for (unsigned char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_' || c == '*';
    if (!ok) return false;
  }
  return true;
}

void raise_if(const Error& e) {
  if (e) throw *e;
}

}  // namespace

void LocalApache::GenerateAliasConfig(const std::string& domain) {
  if (!is_domain_text(domain)) throw NewError("invalid server alias %q", domain);
  raise_if(fs->Mkdir(kIncludesDir, 0644));
  if (domain.empty()) {
    raise_if(fs->Remove(kAliasFile));
  } else {
    raise_if(fs->WriteFile(kAliasFile, "ServerAlias " + domain + "\n", 0644));
  }
}

// The tenant sites, the host whitelist and the reload are not written here:
// each raises "not implemented" rather than doing nothing.
void LocalApache::Apply() { throw NewError("not implemented"); }
void LocalApache::EnableContainer(const std::string&) { throw NewError("not implemented"); }
void LocalApache::GenerateHostWhitelist() { throw NewError("not implemented"); }
void LocalApache::GenerateVirtualHost(int64_t) { throw NewError("not implemented"); }
void LocalApache::GenerateVirtualHosts() { throw NewError("not implemented"); }
void LocalApache::RemoveContainer(const std::string&) { throw NewError("not implemented"); }

}  // namespace vo
