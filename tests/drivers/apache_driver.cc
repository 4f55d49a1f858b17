// apache_driver [--debug] DATABASE OPERATION [ARGS...]: starts the store on the
// database as the server does (its start-up writes the alias include), then
// runs one store or web front operation with the real host adapters (files
// under /etc/apache2, systemctl through the search path, the host's name from
// "hostname -f") and prints one JSON object on standard output:
//   {"init_error": text or null, "result": ..., "error": text or null,
//    "exit_code": N (only for a command failure), "stderr": text (idem)}
// Store operations, to set up what the web front reads:
//   tenant NAME ADDRESS [WEB_ADDRESS...]   a tenant recorded as the scan does,
//       whose whitelist entries enable the web service for each address;
//       result: its identifier
//   address ID ADDRESS | delete ID | fqdn2 DOMAIN (read at the next start)
//   host-whitelist [WEB_ADDRESS...]        the host whitelist, web flags set
// Web front operations:
//   apply | enable NAME | disable NAME | remove NAME | vhost ID | vhosts |
//   host-include | alias DOMAIN
// A failed start-up is reported alone and runs no operation. Exit status 0
// whatever the operation gave; 2 for a usage error.
#include <iostream>
#include <string>
#include <vector>

#include "app/host_adapters.h"
#include "core/log.h"
#include "drivers/driver_support.h"
#include "local/local_apache.h"
#include "store/init.h"
#include "store/settings.h"
#include "store/tenants.h"
#include "store/whitelists.h"
#include "tenants/configure.h"

using namespace vo;
using vo::drivers::ojson;

namespace {

[[noreturn]] void usage() {
  std::cerr << "usage: apache_driver [--debug] DATABASE tenant|address|delete|fqdn2|host-whitelist|apply|enable|"
               "disable|remove|vhost|vhosts|host-include|alias ARGS...\n";
  std::exit(2);
}

std::string add_tenant(const std::string& name, const std::string& address, const std::vector<std::string>& web) {
  std::string id = InsertScannedTenant(name, "", "", "running", 1, 1, 4, "", 0, address);
  WhitelistServices services = GetWhitelistServices();
  Whitelist entries;
  for (const std::string& a : web) {
    WhitelistEntry e;
    e.address = a;
    for (const WhitelistService& s : services) e.enabled.push_back(s.builtin && s.internal_port == 0);
    entries.push_back(e);
  }
  SetTenantWhitelist(id, services, entries);
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (!a.empty() && a[0] == "--debug") {
    log::debug = true;
    a.erase(a.begin());
  }
  if (a.size() < 2) usage();
  std::string database = a[0];
  a.erase(a.begin());
  const std::string& op = a[0];
  auto want = [&](size_t n) {
    if (a.size() != n + 1) usage();
  };

  InstallHostAdapters();
  // Standard output carries the one JSON result; the log records go beside the debug lines.
  log::SetStructuredOutput(stderr);
  auto& local_apache = dynamic_cast<LocalApache&>(*apache);

  ojson out;
  out["init_error"] = nullptr;
  out["result"] = nullptr;
  out["error"] = nullptr;
  // As in the server, a failed start-up leaves nothing to run.
  Try([&] { Init(database); }).Catch([&](const WrappedError& e) { out["init_error"] = e.message(); });
  if (!out["init_error"].is_null()) {
    std::cout << out.dump() << "\n";
    return 0;
  }
  drivers::run_reporting(out, [&] {
    if (op == "tenant") {
      if (a.size() < 3) usage();
      out["result"] = add_tenant(a[1], a[2], std::vector<std::string>(a.begin() + 3, a.end()));
    } else if (op == "address") {
      want(2);
      SetTenantAddress(a[1], a[2]);
    } else if (op == "delete") {
      want(1);
      DeleteTenantRows(a[1]);
    } else if (op == "fqdn2") {
      want(1);
      SetSetting("fqdn2", a[1]);
    } else if (op == "host-whitelist") {
      std::vector<HostWhitelistEntry> entries;
      for (size_t i = 1; i < a.size(); ++i) entries.push_back({0, "", a[i], false, true});
      SetHostWhitelist(entries);
    } else if (op == "apply") {
      want(0);
      apache->Apply();
    } else if (op == "enable") {
      want(1);
      apache->EnableSite(a[1]);
    } else if (op == "disable") {
      want(1);
      local_apache.DisableSite(a[1]);
    } else if (op == "remove") {
      want(1);
      apache->RemoveSite(a[1]);
    } else if (op == "vhost") {
      want(1);
      GenerateVirtualHost(a[1]);
    } else if (op == "vhosts") {
      want(0);
      GenerateVirtualHosts();
    } else if (op == "host-include") {
      want(0);
      GenerateHostWhitelist();
    } else if (op == "alias") {
      want(1);
      apache->GenerateAliasConfig(a[1]);
    } else {
      usage();
    }
  });
  std::cout << out.dump() << "\n";
  return 0;
}
