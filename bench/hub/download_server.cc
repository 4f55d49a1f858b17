// A capture download of a large file through the hub, for the memory figure
// of bench/run: a stand-in "tcpdump" (first on PATH) writes MIB MiB of
// packet-like bytes to the capture file, the capture is stopped, and the
// one-shot download is registered with the process-wide hub, which serves it.
//
//   hub_download_server ADDRESS MIB
//
// Prints "url PATH" and "ready"; bench/run fetches the path and reads this
// process's peak resident size (VmHWM) before and after.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "local/local_system.h"
#include "server/hub.h"

using namespace vo;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: hub_download_server ADDRESS MIB\n");
    return 2;
  }
  long mib = std::atol(argv[2]);
  char dir_template[] = "/tmp/hub-download-XXXXXX";
  std::string bin = ::mkdtemp(dir_template);
  // Records of varied bytes: they compress about as well as real traffic.
  std::ofstream(bin + "/tcpdump")
      << "#!/bin/sh\n"
         "while [ $# -gt 0 ]; do [ \"$1\" = -w ] && file=$2; shift; done\n"
         "trap 'exit 0' INT\n"
         "python3 -c 'import os,sys\n"
         "out=open(sys.argv[1],\"wb\")\n"
         "for i in range(int(sys.argv[2])*16):\n"
         "  out.write((os.urandom(1024)+bytes(range(256))*12)[:65536//16*16].ljust(65536,b\"x\"))\n"
         "out.close()\n"
         "open(sys.argv[1]+\".done\",\"w\")' \"$file\" "
      << mib
      << "\n"
         "while :; do sleep 0.1; done\n";
  ::chmod((bin + "/tcpdump").c_str(), 0755);
  ::setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
  try {
    hub().Open(argv[1]);
    auto downloads = [](const std::string& suffix, StreamedDownload download) {
      return hub().RegisterStreamedCallback(suffix, std::move(download));
    };
    LocalSystem system(LocalSystem::kMeminfoPath, std::chrono::hours(1), downloads, std::chrono::milliseconds(0));
    std::string id = system.StartDump();
    std::string done = LocalSystem::capture_file(id) + ".done";
    struct stat st {};
    while (::stat(done.c_str(), &st) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::unlink(done.c_str());
    std::string path = system.StopDumpAndGetURL(id).path;
    std::printf("url %s\nready\n", path.c_str());
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hub_download_server: %s\n", e.what());
    return 1;
  }
}
