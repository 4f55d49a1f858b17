/*
 * Builds the Apache texts for tenant sites and the host whitelist include, checking every name,
 * address and domain before it reaches the text. TenantSite validates the tenant, the second
 * domain and the tenant address, merges the allowed sources through allowed_sources, then hands a
 * container_vhost to vhost_text; HostWhitelistInclude reuses HostWebAddresses and
 * host_whitelist_text.
 */
#include "plan/site.h"

#include "core/error.h"
#include "core/util.h"

namespace vo {
namespace {

bool is_ipv4(const std::string& address) {
  return Valid::IPAddress(address) && address.find_first_of(":/") == std::string::npos;
}

// For name "t1", fqdn "host.test" and no fqdn2: "ServerName t1.host.test" and "ServerAlias t1";
// used by both virtual hosts.
std::string name_lines(const container_vhost& v) {
  std::string text = "\tServerName " + v.name + "." + v.fqdn + "\n";
  text += "\tServerAlias " + v.name + "\n";
  if (!v.fqdn2.empty()) text += "\tServerAlias " + v.name + "." + v.fqdn2 + "\n";
  return text;
}

// The separator goes only between items; an empty list gives "".
std::string join(const std::vector<std::string>& items, const std::string& separator) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : separator) + item;
  return text;
}

// The tenant's web addresses, then the host's when the tenant has some; none
// when one of them opens the site to every source.
std::vector<std::string> allowed_sources(const std::vector<std::string>& tenant_web_addresses,
                                         const std::vector<std::string>& host_web_addresses) {
  std::vector<std::string> allowed = tenant_web_addresses;
  // Host addresses join only a non-empty tenant list, so a tenant without web addresses stays open
  // to every source.
  if (!allowed.empty()) allowed.insert(allowed.end(), host_web_addresses.begin(), host_web_addresses.end());
  for (const std::string& address : allowed) {
    if (address == "0.0.0.0" || address == "0.0.0.0/0") return {};
  }
  for (const std::string& address : allowed) {
    if (!Valid::IPAddress(address)) throw NewError("invalid web whitelist address %q", address);
  }
  return allowed;
}

}  // namespace

void CheckSecondHostDomain(const std::string& fqdn2) {
  if (!fqdn2.empty() && !Valid::DomainName(fqdn2)) throw NewError("invalid second host domain %q", fqdn2);
}

// Does no checking of its own; callers must pass an address and names already checked, as
// TenantSite does.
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
  // An empty whitelist emits no Location block, leaving port 443 open to every source.
  if (!v.whitelist.empty()) {
    text += "\t<Location \"/\">\n";
    text += "\t\t<RequireAny>\n";
    text += "\t\t\tRequire ip " + join(v.whitelist, " ") + "\n";
    text += "\t\t</RequireAny>\n";
    text += "\t</Location>\n";
  }
  text += "\tRewriteEngine On\n";
  // SIP WebSocket traffic is proxied to port 5060 on the server's own address; the Header line
  // turns redirects from there back into relative paths.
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

std::vector<std::string> HostWebAddresses(const std::vector<HostWhitelistEntry>& host_whitelist) {
  std::vector<std::string> addresses;
  for (const HostWhitelistEntry& e : host_whitelist) {
    // Entries without the web flag are skipped before validation, so their addresses never raise
    // here.
    if (!e.web) continue;
    if (!Valid::IPAddress(e.address)) throw NewError("invalid host whitelist address %q", e.address);
    addresses.push_back(e.address);
  }
  return addresses;
}

std::optional<std::string> HostWhitelistInclude(const std::vector<HostWhitelistEntry>& host_whitelist) {
  std::vector<std::string> addresses = HostWebAddresses(host_whitelist);
  if (addresses.empty()) return std::nullopt;
  return host_whitelist_text(addresses);
}

VirtualHost TenantSite(const std::string& fqdn, const std::string& fqdn2, const Tenant& tenant,
                       const std::vector<std::string>& tenant_web_addresses,
                       const std::vector<std::string>& host_web_addresses) {
  // Checked before the name, so a tenant without an address returns no text even when its name is
  // invalid.
  if (tenant.ip4_address.empty()) return {tenant.name, std::nullopt};
  // These checks run in the order the raised messages are documented.
  if (!Valid::ContainerName(tenant.name)) throw NewError("invalid tenant name %q", tenant.name);
  CheckSecondHostDomain(fqdn2);
  if (!is_ipv4(tenant.ip4_address)) throw NewError("invalid tenant address %q", tenant.ip4_address);
  std::vector<std::string> allowed = allowed_sources(tenant_web_addresses, host_web_addresses);
  // Aggregate order: fqdn, fqdn2, name, ip4_address, whitelist.
  return {tenant.name, vhost_text({fqdn, fqdn2, tenant.name, tenant.ip4_address, allowed})};
}

}  // namespace vo
