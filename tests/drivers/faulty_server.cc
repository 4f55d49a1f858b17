// faulty_server [SERVER ARGUMENTS...]: the server itself (vo::Main, the same
// start-up, listeners and actions), with its container, web front, firewall
// and SIP proxy adapters behind the kit's Faulty wrappers, so that an
// end-to-end test drives a failure of one host operation through the console
// against the real peers.
//
// VO_FAIL: a comma-separated list of "Interface::Operation" or
// "Interface::Operation:N"; the Nth call of that operation (counted from the
// start, 1 when N is omitted) fails, the way the operation fails, with the text
// "injected failure at Interface::Operation", and does not reach the real
// adapter. An unknown name ends the driver with status 2 before it serves.
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "app/host_adapters.h"
#include "app/startup.h"
#include "host/apache.h"
#include "host/firewall.h"
#include "host/kamailio.h"
#include "host/lxc.h"
#include "kit/faulty.h"
#include "local/local_lxc.h"

using namespace vo;
using vo::testing::FailNth;
using vo::testing::Faulty;

namespace {

using Plan = std::function<void(int n, const std::string& message)>;

template <class Interface, class Op>
std::pair<std::string, Plan> operation(const std::string& name, Faulty<Interface>& adapter, Op op) {
  return {name, [&adapter, op](int n, const std::string& message) { FailNth(adapter, op, n, message); }};
}

}  // namespace

int main(int argc, char** argv) {
  InstallHostAdapters();
  (void)InitLXC();
  static Faulty<LXC> faulty_lxc(lxc);
  static Faulty<Apache> faulty_apache(apache);
  static Faulty<Firewall> faulty_firewall(firewall);
  static Faulty<Kamailio> faulty_kamailio(kamailio);
  lxc = &faulty_lxc;
  apache = &faulty_apache;
  firewall = &faulty_firewall;
  kamailio = &faulty_kamailio;

  const std::map<std::string, Plan> operations = {
      operation("LXC::Create", faulty_lxc, &LXC::Create),
      operation("LXC::Configure", faulty_lxc, &LXC::Configure),
      operation("LXC::IP4Address", faulty_lxc, &LXC::IP4Address),
      operation("LXC::SetSystemName", faulty_lxc, &LXC::SetSystemName),
      operation("LXC::Upgrade", faulty_lxc, &LXC::Upgrade),
      operation("LXC::InstallPackage", faulty_lxc, &LXC::InstallPackage),
      operation("LXC::PushAPIKeyToTenant", faulty_lxc, &LXC::PushAPIKeyToTenant),
      operation("LXC::Start", faulty_lxc, &LXC::Start),
      operation("LXC::Stop", faulty_lxc, &LXC::Stop),
      operation("LXC::Remove", faulty_lxc, &LXC::Remove),
      operation("Apache::GenerateVirtualHost", faulty_apache, &Apache::GenerateVirtualHost),
      operation("Apache::Apply", faulty_apache, &Apache::Apply),
      operation("Apache::RemoveSite", faulty_apache, &Apache::RemoveSite),
      operation("Firewall::Apply", faulty_firewall, &Firewall::Apply),
      operation("Kamailio::CreateDomain", faulty_kamailio, &Kamailio::CreateDomain),
      operation("Kamailio::RemoveDomain", faulty_kamailio, &Kamailio::RemoveDomain),
  };
  const char* fail = std::getenv("VO_FAIL");
  std::stringstream list(fail ? fail : "");
  for (std::string item; std::getline(list, item, ',');) {
    if (item.empty()) continue;
    std::string name = item;
    int n = 1;
    if (size_t colon = item.rfind(':'); colon != std::string::npos && item[colon - 1] != ':') {
      name = item.substr(0, colon);
      n = std::atoi(item.c_str() + colon + 1);
    }
    auto it = operations.find(name);
    if (it == operations.end() || n < 1) {
      std::cerr << "faulty_server: unknown VO_FAIL entry " << item << "\n";
      return 2;
    }
    it->second(n, "injected failure at " + name);
  }
  return Main(argc, argv);
}
