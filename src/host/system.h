// System: what the host is, and packet captures on it.
//
// Thread-safe: call from any thread. The host facts take no lock; starting and
// stopping captures are serialised by the implementation's own innermost lock
// (nothing else is taken while it is held, and a stop holds it while it waits
// for the capture program to end).
//
// Raises or returns: FQDN ("") and Memory (0) are probes that give their default
// on any failure, as the interface's contract fixes; every other operation
// raises. Only the captures change anything on the host.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace vo {

// One address of an interface: "192.0.2.7" / 24, "fe80::1" / 64.
struct InterfaceAddress {
  std::string ip;
  int prefix_length = 0;
  // "192.0.2.7/24".
  std::string text() const { return ip + "/" + std::to_string(prefix_length); }
};

inline std::string ToText(const InterfaceAddress& address) { return address.text(); }

// One host network interface as the system reports it.
struct NetworkInterface {
  // The interface flags, as bits of `flags`.
  enum Flag : unsigned {
    kUp = 1u << 0,
    kBroadcast = 1u << 1,
    kLoopback = 1u << 2,
    kPointToPoint = 1u << 3,
    kMulticast = 1u << 4,
    kRunning = 1u << 5,
  };
  int mtu = 0;
  std::string name;
  std::vector<uint8_t> hardware_addr;  // empty when the interface has none
  unsigned flags = 0;
  std::vector<InterfaceAddress> addrs;
};

// StopDumpAndGetURL's result: the download's file name and path.
struct CaptureDownload {
  std::string name;  // "YYYY-MM-DDTHH:MM:SS.pcap" of the local stop time
  std::string path;  // "/" + 16 random characters + ".pcap"
};

class System {
 public:
  virtual ~System() = default;
  // The output of "/bin/hostname -f" with white space trimmed; "" when it fails.
  virtual std::string FQDN() = 0;
  // The interface's IPv4 addresses in the system's order, dotted decimal (an
  // empty list when it has none). Raises "E: could not find interface: %v"
  // for a name no interface has, "E:could not get addresses: %v".
  virtual std::vector<std::string> GetIPAddresses(const std::string& interface_name) = 0;
  // The kernel's host name; raises the system's error.
  virtual std::string Hostname() = 0;
  // MemTotal of the kernel's memory report in kibibytes; 0 when it cannot be read.
  virtual int64_t Memory() = 0;
  // Every interface in the system's order with its addresses; raises the
  // system's error text.
  virtual std::vector<NetworkInterface> NetworkInterfaces() = 0;
  // The logical processors this process may run on, counted when it started.
  virtual int64_t Processors() = 0;
  // Starts a capture of all interfaces and returns its identifier; raises when
  // the capture program cannot be started. Every capture is stopped, and its
  // file deleted, at the latest 660 seconds after its start.
  virtual std::string StartDump() = 0;
  // Stops the capture and registers a one-shot download of its file with the
  // hub. Raises "Dump not found" for an identifier that is not running, or
  // the failure of stopping it (then no download is offered).
  virtual CaptureDownload StopDumpAndGetURL(const std::string& id) = 0;
};

// Forwards every operation to another adapter: a test derives from it and
// overrides the one operation it wants to fail or observe, keeping the rest real.
class SystemWrapper : public System {
 public:
  explicit SystemWrapper(System* target) : target_(target) {}
  System* target() const { return target_; }

  std::string FQDN() override { return target_->FQDN(); }
  std::vector<std::string> GetIPAddresses(const std::string& interface_name) override {
    return target_->GetIPAddresses(interface_name);
  }
  std::string Hostname() override { return target_->Hostname(); }
  int64_t Memory() override { return target_->Memory(); }
  std::vector<NetworkInterface> NetworkInterfaces() override { return target_->NetworkInterfaces(); }
  int64_t Processors() override { return target_->Processors(); }
  std::string StartDump() override { return target_->StartDump(); }
  CaptureDownload StopDumpAndGetURL(const std::string& id) override { return target_->StopDumpAndGetURL(id); }

 private:
  System* target_;
};

// The process-wide host facts and captures; set at start-up (tests swap in fakes).
// Not named `system`, which is the C library's.
extern System* host_system;

}  // namespace vo
