// LocalSystem: host facts from the kernel and "hostname", captures with tcpdump.
//
// Thread-safe (see host/system.h). FQDN runs its command through the
// process-wide Shell and Memory reads through the process-wide FS, so both
// must be set before they are called.
//
// Captures: tcpdump writes all interfaces, whole packets, to
// "/tmp/capture-ID.pcap". It runs with "-Z root" and the file-creation mask
// 077, so the file, which holds every user's traffic, is root's and readable
// by root alone, and with "-U", so each packet is written as it is handed over.
// The kernel hands packets over in blocks, at the latest a second after they
// arrived, and what it still holds when tcpdump is interrupted is lost; so a
// stop for a download lets the capture run on for a grace time (1.2 s) before
// the interrupt, and everything up to the stop is in the file. (tcpdump's
// "--immediate-mode" would avoid the wait, but with whole packets on "any"
// its ring holds only a few packets and drops most of a burst.)
// Each capture has a timer thread:
// when its time is up it stops the capture (if still running) and deletes the
// file (if not yet downloaded). The debug lines "starting dump ID", "stopping
// dump ID" and "dump ID timed out" are written whatever the debug flag.
//
// The download registered at the stop is served once: it opens the file,
// deletes it (the open file stays readable) and streams it gzip-compressed as
// "application/vnd.tcpdump.pcap", in pieces of about 64 KiB (chunked
// transfer), so memory does not grow with the capture; a file already gone is
// 404.
//
// Destroying a LocalSystem stops its running captures, ends their timers and
// deletes their files.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/http_message.h"
#include "host/system.h"

namespace vo {

// Registers a one-shot download under a path ending in `suffix`; returns the
// path. The server's is the hub's RegisterStreamedCallback, which the app
// hands in (this layer reaches no hub of its own).
using DownloadRegistrar = std::function<std::string(const std::string& suffix, StreamedDownload callback)>;

class LocalSystem : public System {
 public:
  static constexpr const char* kMeminfoPath = "/proc/meminfo";
  static constexpr std::chrono::seconds kCaptureTimeout{660};
  static constexpr std::chrono::milliseconds kStopGrace{1200};

  // The defaults are the host's: the kernel's memory report, the 660-second
  // capture limit and the grace time. Without `register_download`,
  // StopDumpAndGetURL raises "no download registrar" and stops nothing.
  explicit LocalSystem(std::string meminfo_path = kMeminfoPath,
                       std::chrono::milliseconds capture_timeout = kCaptureTimeout,
                       DownloadRegistrar register_download = nullptr,
                       std::chrono::milliseconds stop_grace = kStopGrace);
  ~LocalSystem() override;
  LocalSystem(const LocalSystem&) = delete;
  LocalSystem& operator=(const LocalSystem&) = delete;

  std::string FQDN() override;
  std::vector<std::string> GetIPAddresses(const std::string& interface_name) override;
  std::string Hostname() override;
  int64_t Memory() override;
  std::vector<NetworkInterface> NetworkInterfaces() override;
  int64_t Processors() override;
  std::string StartDump() override;
  CaptureDownload StopDumpAndGetURL(const std::string& id) override;

  // The capture file of an identifier.
  static std::string capture_file(const std::string& id);

  struct Captures;

 private:
  std::string meminfo_path_;
  std::chrono::milliseconds capture_timeout_;
  std::chrono::milliseconds stop_grace_;
  DownloadRegistrar register_download_;
  std::shared_ptr<Captures> captures_;
};

// The total memory in kibibytes of a memory report's text: the number of the
// first line "MemTotal: N" (any letter case); 0 without one or past 64 bits.
int64_t MemTotalKibibytes(const std::string& meminfo);

}  // namespace vo
