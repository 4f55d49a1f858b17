#include "local/local_apache.h"

#include <sys/stat.h>

#include <exception>
#include <optional>
#include <utility>

#include "core/log.h"
#include "core/util.h"
#include "host/fs.h"
#include "host/shell.h"
#include "host/system.h"
#include "store/init.h"
#include "store/whitelists.h"

namespace vo {
namespace {

constexpr unsigned kFileMode = 0644;
constexpr unsigned kDirMode = 0755;

// Runs a file operation; its failure is written to the debug log as
// FORMAT (NAME, the error) and raised.
template <class F>
void logged(std::string_view format, const std::string& name, F&& operation) {
  try {
    operation();
  } catch (const std::exception& e) {
    log::Debug(format, name, e);
    throw;
  }
}

// The tenant name is part of two file names and of the site text.
void check_name(const std::string& name) {
  if (!Valid::ContainerName(name)) throw NewError("invalid tenant name %q", name);
}

bool is_ipv4(const std::string& address) {
  return Valid::IPAddress(address) && address.find_first_of(":/") == std::string::npos;
}

void check_fqdn2(const std::string& fqdn2) {
  if (!fqdn2.empty() && !Valid::DomainName(fqdn2)) throw NewError("invalid second host domain %q", fqdn2);
}

// The addresses of the host whitelist entries with the web flag, in the
// whitelist's order.
std::vector<std::string> host_web_addresses() {
  std::vector<std::string> addresses;
  for (const HostWhitelistEntry& e : ListHostWhitelist()) {
    if (!e.web) continue;
    if (!Valid::IPAddress(e.address)) throw NewError("invalid host whitelist address %q", e.address);
    addresses.push_back(e.address);
  }
  return addresses;
}

std::string name_lines(const container_vhost& v) {
  std::string text = "\tServerName " + v.name + "." + v.fqdn + "\n";
  text += "\tServerAlias " + v.name + "\n";
  if (!v.fqdn2.empty()) text += "\tServerAlias " + v.name + "." + v.fqdn2 + "\n";
  return text;
}

std::string join(const std::vector<std::string>& items, const std::string& separator) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : separator) + item;
  return text;
}

}  // namespace

std::string vhost_text(const container_vhost& v) {
  const std::string& ip = v.ip4_address;
  std::string text = "<VirtualHost *:80>\n";
  text += name_lines(v);
  text += "\tRewriteEngine On\n";
  text += "\tRewriteCond %{HTTPS} !=on\n";
  text += "\tRewriteRule ^(.*) https://%{SERVER_NAME}$1 [R,L,QSA]\n";
  text += "</VirtualHost>\n";
  text += "<VirtualHost *:443>\n";
  text += name_lines(v);
  if (!v.whitelist.empty()) {
    text += "\t<Location \"/\">\n";
    text += "\t\t<RequireAny>\n";
    text += "\t\t\tRequire ip " + join(v.whitelist, " ") + "\n";
    text += "\t\t</RequireAny>\n";
    text += "\t</Location>\n";
  }
  text += "\tRewriteEngine On\n";
  text += "\tRewriteRule \"/echo/sip(.*)\" \"ws://%{SERVER_ADDR}:5060/echo/sip$1\" [P,L]\n";
  text += "\tHeader edit Location \"^ws://[^/]+:5060/echo/sip(.*)$\" \"/echo/sip$1\"\n";
  text += "\tProxyPreserveHost On\n";
  text += "\tProxyPass \"/echo/api\" \"ws://" + ip + ":3040\"\n";
  text += "\tProxyPassReverse \"/echo/api\" \"ws://" + ip + ":3040\"\n";
  text += "\tProxyPass \"/revuvez/ws\" \"ws://" + ip + ":20000\"\n";
  text += "\tProxyPassReverse \"/revuvez/ws\" \"ws://" + ip + ":20000\"\n";
  text += "\tProxyPass \"/\" \"http://" + ip + "/\"\n";
  text += "\tProxyPassReverse \"/\" \"http://" + ip + "/\"\n";
  text += "\tSSLEngine on\n";
  text += "\tSSLCertificateFile \"/etc/apache2/certs/host_cert.crt\"\n";
  text += "\tSSLCertificateKeyFile \"/etc/apache2/certs/host_key.key\"\n";
  text += "</VirtualHost>\n";
  return text;
}

std::string host_whitelist_text(const std::vector<std::string>& addresses) {
  std::string text = "<Location \"/\">\n\t<RequireAny>\n";
  for (const std::string& address : addresses) text += "\t\tRequire ip " + address + "\n";
  text += "\t</RequireAny>\n</Location>\n";
  return text;
}

LocalApache::LocalApache(std::string config_dir) : dir_(std::move(config_dir)) {}

std::string LocalApache::site_path(const std::string& name) const {
  return dir_ + "/sites-available/container-" + name + ".conf";
}

std::string LocalApache::link_path(const std::string& name) const {
  return dir_ + "/sites-enabled/container-" + name + ".conf";
}

void LocalApache::make_includes_dir() {
  std::string includes = dir_ + "/includes";
  fs->Mkdir(includes, kDirMode);
  auto [st, error] = fs->Stat(includes);
  if (error) throw *error;
  // Apache's workers cannot enter a directory without search permission (one made with 0644).
  if (S_ISDIR(st.st_mode) && (st.st_mode & 0111) == 0) fs->Chmod(includes, kDirMode);
}

void LocalApache::Apply() {
  ShellResult failed = shell->Exec(std::nullopt, "systemctl", {"reload", "apache2"});
  if (!failed) return;
  // The error's text ("exit status 1") is what callers reply with; why Apache
  // refused (the file and line of the fault) is only in its standard error.
  log::Error(ordered_json{{"category", "CONFIGURATION"},
                          {"event", "web-front-reload-failed"},
                          {"error", failed->message()},
                          {"stderr", log::Bounded(failed->Stderr())}},
             "Failed to reload Apache");
  throw *failed;
}

bool LocalApache::HasSite(const std::string& name) {
  auto [st, error] = fs->Stat(link_path(name));
  (void)st;
  if (!error) return true;
  if (IsNotExist(error)) return false;
  throw *error;
}

void LocalApache::DisableSite(const std::string& name) {
  check_name(name);
  logged("Error disabling virtual host for %s: %v", name, [&] { fs->Remove(link_path(name)); });
}

void LocalApache::EnableSite(const std::string& name) {
  DisableSite(name);
  std::string link = link_path(name);
  std::string target = "../sites-available/container-" + name + ".conf";
  log::Debug("Creating symlink %s -> %s", link, target);
  Error error = fs->Symlink(target, link);
  if (error && !IsExist(error)) {
    log::Debug("Error enabling virtual host for %s: %v", name, error);
    throw *error;
  }
}

void LocalApache::RemoveSite(const std::string& name) {
  DisableSite(name);
  logged("Error removing virtual host for %s: %v", name, [&] { fs->Remove(site_path(name)); });
}

void LocalApache::GenerateAliasConfig(const std::string& domain) {
  check_fqdn2(domain);
  make_includes_dir();
  std::string path = dir_ + "/includes/000-qorn-alias.conf";
  if (domain.empty()) {
    fs->Remove(path);
  } else {
    fs->WriteFile(path, "ServerAlias " + domain + "\n", kFileMode);
  }
}

void LocalApache::GenerateHostWhitelist() {
  std::vector<std::string> addresses = host_web_addresses();
  std::string path = dir_ + "/includes/000-qorn-whitelist.conf";
  if (addresses.empty()) {
    fs->Remove(path);
    return;
  }
  make_includes_dir();
  fs->WriteFile(path, host_whitelist_text(addresses), kFileMode);
}

void LocalApache::generate_vhost(const std::string& fqdn, const std::string& fqdn2, const Tenant& tenant,
                                 const std::vector<std::string>& host_web_addresses) {
  if (tenant.ip4_address.empty()) {
    log::Debug("No address for %s: its virtual host is removed", tenant.name);
    RemoveSite(tenant.name);
    return;
  }
  try {
    check_name(tenant.name);
    check_fqdn2(fqdn2);
    if (!is_ipv4(tenant.ip4_address)) throw NewError("invalid tenant address %q", tenant.ip4_address);
    std::vector<std::string> allowed = TenantWebAddresses(tenant.id);
    if (!allowed.empty()) allowed.insert(allowed.end(), host_web_addresses.begin(), host_web_addresses.end());
    for (const std::string& address : allowed) {
      if (address == "0.0.0.0" || address == "0.0.0.0/0") {
        allowed.clear();
        break;
      }
    }
    for (const std::string& address : allowed) {
      if (!Valid::IPAddress(address)) throw NewError("invalid web whitelist address %q", address);
    }
    std::string text = vhost_text({fqdn, fqdn2, tenant.name, tenant.ip4_address, allowed});
    fs->WriteFile(site_path(tenant.name), text, kFileMode);
  } catch (const std::exception& e) {
    log::Debug("Error generating virtual host for %s: %v", tenant.name, e);
    throw;
  }
  EnableSite(tenant.name);
}

void LocalApache::GenerateVirtualHost(const std::string& id) {
  std::optional<Tenant> tenant = FetchTenant(id);
  if (!tenant) return;
  generate_vhost(host_system->FQDN(), Fqdn2(), *tenant, host_web_addresses());
}

void LocalApache::GenerateVirtualHosts() {
  std::string fqdn = host_system->FQDN();
  std::vector<std::string> host_addresses = host_web_addresses();
  for (const Tenant& tenant : ListTenants()) generate_vhost(fqdn, Fqdn2(), tenant, host_addresses);
}

}  // namespace vo
