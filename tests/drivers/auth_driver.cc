// auth_driver [-d] DATABASE: the server's start-up reduced to what the login
// and key actions need (store, administration key, session idle timeout,
// sessions and the actions), serving the console on 127.0.0.1:8080 until it is
// killed. For the end-to-end tests of the login actions while the executable's
// start-up does not yet install them.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "auth/actions.h"
#include "core/log.h"
#include "core/options.h"
#include "core/util.h"
#include "host/local/local_apache.h"
#include "host/local/local_fs.h"
#include "server/sessions.h"
#include "server/ws.h"
#include "store/init.h"
#include "store/settings.h"

int main(int argc, char** argv) {
  std::string fname;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-d") == 0) {
      vo::log::debug = true;
    } else {
      fname = argv[i];
    }
  }
  if (fname.empty()) {
    std::fputs("usage: auth_driver [-d] DATABASE\n", stderr);
    return 1;
  }
  vo::LocalFS local_fs;
  vo::LocalApache local_apache;
  vo::fs = &local_fs;
  vo::apache = &local_apache;
  vo::log::SetStructuredOutput(stdout);
  auto failed = vo::Try([&] {
    vo::Init(fname);
    vo::Util::SetAdminKey(vo::ReadAdminKey(vo::AdminKeyPath()));
    std::map<std::string, std::string> settings = vo::ListSettings();
    if (auto it = settings.find("session_timeout"); it != settings.end())
      vo::session_idle_timeout = vo::SessionTimeoutFromSetting(it->second, vo::session_idle_timeout);
    vo::InstallSessions();
    vo::RegisterAuthActions();
    vo::hub().Listen("127.0.0.1:8080");
  });
  if (failed.raised()) {
    std::fprintf(stderr, "%s\n", failed.error()->message().c_str());
    return 2;
  }
  return 0;
}
