// adapter_driver [--db DATABASE] ADAPTER OPERATION [ARGS...]: runs one
// operation of a host adapter as start-up installs it (real Shell, FS and host
// facts) and prints one JSON object on standard output:
//   {"result": ..., "error": text or null}
// --db opens that store file as start-up does, for operations that read it.
// --refuse-on-connect gives the SIP proxy adapter a connect step that raises
// "refused on connect" (the transactions that run the step then roll back).
// Adapters and operations:
//   firewall apply (--db) | firewall interfaces
//     on the host's iptables and /etc/iptables/rules.v4: run it inside a
//     network namespace of its own
//   kamailio create NAME DOMAIN ADDRESS | get NAME | rename OLD NEW DOMAIN |
//            names-on ADDRESS | remove NAME | reload | apply-did (--db)
//     against the sandbox's MariaDB and Kamailio
// Exit status 0 whatever the operation gave; 2 for a usage error.
#include <iostream>
#include <string>
#include <vector>

#include "app/host_adapters.h"
#include "drivers/driver_support.h"
#include "host/firewall.h"
#include "local/local_kamailio.h"
#include "store/init.h"
#include "tenants/dial_plan.h"
#include "tenants/firewall.h"

using namespace vo;
using vo::drivers::error_json;
using vo::drivers::ojson;

namespace {

[[noreturn]] void usage() {
  std::cerr
      << "usage: adapter_driver [--db DATABASE] firewall apply|interfaces\n"
         "       adapter_driver [--db DATABASE] kamailio create|get|names-on|rename|remove|reload|apply-did ARGS...\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  std::string database;
  bool refuse_on_connect = false;
  for (bool more = true; more && !a.empty();) {
    if (a.size() >= 2 && a[0] == "--db") {
      database = a[1];
      a.erase(a.begin(), a.begin() + 2);
    } else if (a[0] == "--refuse-on-connect") {
      refuse_on_connect = true;
      a.erase(a.begin());
    } else {
      more = false;
    }
  }
  if (a.size() < 2) usage();
  auto is = [&](const char* adapter, const char* op, size_t arguments) {
    if (a[0] != adapter || a[1] != op) return false;
    if (a.size() != arguments + 2) usage();
    return true;
  };
  auto open_store = [&] {
    if (database.empty()) usage();
    Init(database);
  };

  LocalKamailio refusing(MysqlDsn{}, [](MysqlConnection&) { throw NewError("refused on connect"); });
  if (refuse_on_connect) kamailio = &refusing;
  InstallHostAdapters();

  ojson out;
  out["result"] = nullptr;
  out["error"] = nullptr;
  try {
    if (is("firewall", "apply", 0)) {
      open_store();
      ApplyFirewall();
    } else if (is("firewall", "interfaces", 0)) {
      ojson list = ojson::array();
      for (const IfaceInfo& i : firewall->GetInterfaces())
        list.push_back({{"name", i.name}, {"addresses", i.addresses}});
      out["result"] = list;
    } else if (is("kamailio", "create", 3)) {
      kamailio->CreateDomain(a[2], a[3], a[4]);
    } else if (is("kamailio", "get", 1)) {
      KamailioDomain found = kamailio->GetDomain(a[2]);
      out["result"] = found.domain;
      out["error"] = error_json(found.error);
    } else if (is("kamailio", "names-on", 1)) {
      out["result"] = kamailio->NamesOnAddress(a[2]);
    } else if (is("kamailio", "rename", 3)) {
      kamailio->RenameDomain(a[2], a[3], a[4]);
    } else if (is("kamailio", "remove", 1)) {
      out["error"] = error_json(kamailio->RemoveDomain(a[2]));
    } else if (is("kamailio", "reload", 0)) {
      out["error"] = error_json(ReloadKamailio());
    } else if (is("kamailio", "apply-did", 0)) {
      open_store();
      RebuildDialPlan();
    } else {
      usage();
    }
  } catch (const std::exception& e) {
    out["error"] = e.what();
  }
  std::cout << out.dump() << "\n";
  return 0;
}
