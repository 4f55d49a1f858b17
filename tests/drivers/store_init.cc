// store_init [--debug] DATABASE: opens the database file and runs the store's
// start-up transaction on the real host paths, as the server's start-up does,
// then ends. Exit status 0 on success; 2 with the error's text on standard
// error when the transaction failed.
#include <cstdio>
#include <cstring>
#include <string>

#include "app/host_adapters.h"
#include "core/log.h"
#include "store/init.h"

int main(int argc, char** argv) {
  std::string fname;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--debug") == 0) {
      vo::log::debug = true;
    } else {
      fname = argv[i];
    }
  }
  if (fname.empty()) {
    std::fputs("usage: store_init [--debug] DATABASE\n", stderr);
    return 1;
  }
  vo::InstallHostAdapters();
  auto failed = vo::Try([&] { vo::Init(fname); });
  if (failed.raised()) {
    std::fprintf(stderr, "%s\n", failed.error()->message().c_str());
    return 2;
  }
  return 0;
}
