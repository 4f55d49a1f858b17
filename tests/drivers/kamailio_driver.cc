// kamailio_driver [--db DATABASE] OPERATION [ARGS...]: runs one operation of
// the SIP proxy adapter against the sandbox's MariaDB and Kamailio (the real
// Shell runs kamcmd) and prints one JSON object on standard output:
//   {"result": ..., "error": text or null}
// Operations:
//   create NAME DOMAIN ADDRESS | get NAME | rename OLD NEW DOMAIN | remove NAME
//   reload | apply-did (with --db: the store file, opened as start-up does)
// Exit status 0 whatever the operation gave; 2 for a usage error.
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "local/local_apache.h"
#include "local/local_fs.h"
#include "local/local_kamailio.h"
#include "local/local_shell.h"
#include "store/init.h"

using namespace vo;
using ojson = nlohmann::ordered_json;

namespace {

[[noreturn]] void usage() {
  std::cerr << "usage: kamailio_driver [--db DATABASE] create|get|rename|remove|reload|apply-did ARGS...\n";
  std::exit(2);
}

ojson error_json(const Error& e) { return e ? ojson(e->message()) : ojson(); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  std::string database;
  if (a.size() >= 2 && a[0] == "--db") {
    database = a[1];
    a.erase(a.begin(), a.begin() + 2);
  }
  if (a.empty()) usage();
  auto want = [&](size_t n) {
    if (a.size() != n + 1) usage();
  };

  LocalShell local_shell;
  LocalFS local_fs;
  LocalApache local_apache;
  shell = &local_shell;
  fs = &local_fs;
  apache = &local_apache;
  LocalKamailio adapter;
  kamailio = &adapter;

  ojson out;
  out["result"] = nullptr;
  out["error"] = nullptr;
  const std::string& op = a[0];
  try {
    if (op == "create") {
      want(3);
      out["error"] = error_json(kamailio->CreateKamailioDomain(a[1], a[2], a[3]));
    } else if (op == "get") {
      want(1);
      KamailioDomain found = kamailio->KamailioGetDomain(a[1]);
      out["result"] = found.domain;
      out["error"] = error_json(found.error);
    } else if (op == "rename") {
      want(3);
      out["error"] = error_json(kamailio->KamailioRenameDomain(a[1], a[2], a[3]));
    } else if (op == "remove") {
      want(1);
      out["error"] = error_json(kamailio->RemoveKamailioDomain(a[1]));
    } else if (op == "reload") {
      want(0);
      out["error"] = error_json(ReloadKamailio());
    } else if (op == "apply-did") {
      want(0);
      if (database.empty()) usage();
      Init(database);
      kamailio->ApplyDID();
    } else {
      usage();
    }
  } catch (const std::exception& e) {
    out["error"] = e.what();
  }
  std::cout << out.dump() << "\n";
  return 0;
}
