/*
 * Answers the host questions of the System interface from the kernel (uname, getifaddrs, an MTU
 * ioctl and a memory report file) and from the hostname program, and runs tcpdump packet captures.
 * StartDump spawns tcpdump, records its pid in the shared Captures table and starts a detached
 * timer thread. StopDumpAndGetURL takes the pid out of the table, interrupts and reaps the
 * process, then registers a one-shot download whose callback opens the file, unlinks it and
 * streams it through GzipPieces. The LocalSystem and every timer thread hold Captures by
 * shared_ptr, and the destructor blocks until the last timer has ended.
 */
#include "local/local_system.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include <re2/re2.h>

#include "core/log.h"
#include "core/text.h"
#include "core/util.h"
#include "host/fs.h"
#include "host/shell.h"
#include "local/local_shell.h"

namespace vo {

namespace http = boost::beast::http;

namespace {

constexpr const char* kHostnameProgram = "/bin/hostname";
constexpr const char* kCaptureProgram = "tcpdump";
constexpr const char* kDownloadSuffix = ".pcap";
constexpr mode_t kCaptureUmask = 077;

// Counted once as the process starts.
const int64_t processors_at_start = AllowedProcessors();

int prefix_length(const sockaddr* mask) {
  if (!mask) return 0;
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    size = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < size; ++i) bits += __builtin_popcount(bytes[i]);
  return bits;
}

// Any family other than AF_INET is read as IPv6, so callers pass only IPv4 and IPv6 addresses. The
// buffer starts empty, so a failed conversion gives "".
std::string address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

// Maps the kernel's IFF_ bits onto the NetworkInterface flags one by one; kernel bits with no
// counterpart are dropped.
unsigned interface_flags(unsigned system_flags) {
  unsigned flags = 0;
  if (system_flags & IFF_UP) flags |= NetworkInterface::kUp;
  if (system_flags & IFF_BROADCAST) flags |= NetworkInterface::kBroadcast;
  if (system_flags & IFF_LOOPBACK) flags |= NetworkInterface::kLoopback;
  if (system_flags & IFF_POINTOPOINT) flags |= NetworkInterface::kPointToPoint;
  if (system_flags & IFF_MULTICAST) flags |= NetworkInterface::kMulticast;
  if (system_flags & IFF_RUNNING) flags |= NetworkInterface::kRunning;
  return flags;
}

// "2024-05-01T13:04:05.pcap" for the present local time.
std::string download_file_name() {
  // localtime_r fills the caller's struct, so concurrent downloads do not share localtime's static
  // buffer.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return std::string(text) + ".pcap";
}

// serve_capture returns no piece callback after this, so this text is the whole body of the reply.
void not_found(HttpResponse& response) {
  response.result(http::status::not_found);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = "404 page not found";
}

// An open file through a gzip compressor at the default level, one piece of
// compressed output (about 64 KiB) at a time; owns the descriptor.
class GzipPieces {
 public:
  static constexpr size_t piece_bytes = 64 * 1024;

  GzipPieces(int fd, std::string file) : fd_(fd), file_(std::move(file)), input_(64 * 1024), output_(piece_bytes) {
    // Window bits of 15 + 16 ask zlib for a gzip header and trailer around a 32 KiB window, which
    // the gzip Content-Encoding needs. On failure the constructor closes the descriptor itself,
    // because no destructor runs for an object whose constructor threw.
    if (deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      ::close(fd_);
      throw NewError("gzip: cannot start the compressor");
    }
  }
  // deflateEnd frees zlib's state whether or not the stream finished. In serve_capture the
  // descriptor closes with the last copy of the body callback.
  ~GzipPieces() {
    deflateEnd(&stream_);
    ::close(fd_);
  }
  GzipPieces(const GzipPieces&) = delete;
  GzipPieces& operator=(const GzipPieces&) = delete;

  // The next piece; false once the whole file has been compressed.
  bool next(std::string& piece) {
    piece.clear();
    // Each pass hands deflate the whole 64 KiB output buffer and appends what it wrote, so a piece
    // stops growing once it reaches piece_bytes and stays under twice that. For a 100 KiB file,
    // deflate takes 64 KiB, then 36 KiB, then a read of 0 switches it to Z_FINISH; after
    // Z_STREAM_END the next call returns false.
    while (!finished_ && piece.size() < piece_bytes) {
      // New input is read only after deflate has consumed all of the previous read, so no byte is
      // overwritten before it is compressed.
      if (stream_.avail_in == 0 && !end_of_file_) read_input();
      stream_.next_out = output_.data();
      stream_.avail_out = static_cast<uInt>(output_.size());
      int status = deflate(&stream_, end_of_file_ ? Z_FINISH : Z_NO_FLUSH);
      if (status == Z_STREAM_ERROR) throw NewError("gzip: compressor failed");
      piece.append(reinterpret_cast<const char*>(output_.data()), output_.size() - stream_.avail_out);
      if (status == Z_STREAM_END) finished_ = true;
    }
    return !piece.empty();
  }

 private:
  // A read interrupted by a signal is retried, and any other read error raises with the file's
  // name. A read of zero bytes marks the end of the file, after which next only finishes the
  // stream.
  void read_input() {
    ssize_t r;
    do {
      r = ::read(fd_, input_.data(), input_.size());
    } while (r < 0 && errno == EINTR);
    // e is used only when r is negative, so an errno left over after a successful read is never
    // reported.
    if (int e = errno; r < 0) throw NewSystemError(e, "read %s: %s", file_, ErrnoText(e));
    end_of_file_ = r == 0;
    stream_.next_in = input_.data();
    stream_.avail_in = static_cast<uInt>(r);
  }

  const int fd_;
  const std::string file_;
  // Zero-initialised, so zalloc, zfree and opaque are null and deflateInit2 uses zlib's default
  // allocator.
  z_stream stream_{};
  std::vector<unsigned char> input_, output_;
  bool end_of_file_ = false;
  bool finished_ = false;
};

// The one-shot download of a stopped capture: the headers, and the file's
// compressed pieces as the body.
BodyChunks serve_capture(const std::string& file, const std::string& name, HttpResponse& response) {
  // Only the first request can open the file, because it is unlinked right after. Later requests,
  // and any request after the timer removed the file, get the 404.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    not_found(response);
    return nullptr;
  }
  // Gone from the directory at once: nobody else gets it, and a failed
  // transfer leaves nothing behind.
  ::unlink(file.c_str());
  // Held by shared_ptr so that the returned callback stays copyable while every copy shares one
  // compressor and one descriptor.
  auto pieces = std::make_shared<GzipPieces>(fd, file);
  response.result(http::status::ok);
  response.set(http::field::content_type, "application/vnd.tcpdump.pcap");
  response.set(http::field::content_encoding, "gzip");
  response.set(http::field::content_disposition, "attachment; filename=\"" + name + "\"");
  // Each call fills `piece` with the next compressed piece and returns false once none is left.
  return [pieces](std::string& piece) { return pieces->next(piece); };
}

}  // namespace

// The running captures, shared with their timer threads, which may outlive
// the LocalSystem by a moment.
struct LocalSystem::Captures {
  // Maps capture identifiers to tcpdump pids. An entry lives from the spawn until the first stop,
  // whether by request or by timer, removes it.
  std::mutex mutex;  // over `processes`; innermost
  std::map<std::string, pid_t> processes;

  // Because `mutex` is innermost, timer_mutex is never taken while `mutex` is held; run_timer
  // releases timer_mutex before it calls stop_dump.
  std::mutex timer_mutex;  // over `closing` and `live_timers`
  std::condition_variable timers;
  // Set once, by the destructor, to wake every timer before its deadline.
  bool closing = false;
  // Counts timer threads that have not yet finished; the destructor waits for it to reach 0.
  int live_timers = 0;

  // `grace`: how long the capture runs on before the interrupt, so that what
  // the kernel still buffers reaches the file. Raises "Dump not found" or why
  // the capture program did not end well.
  void stop_dump(const std::string& id, std::chrono::milliseconds grace) {
    // The entry is erased before the grace sleep and the interrupt, so a second stop of the same
    // id, including the timer's, raises "Dump not found". The table lock is held throughout, so
    // StartDump and other stops wait out the grace time as well.
    std::lock_guard lock(mutex);
    auto it = processes.find(id);
    if (it == processes.end()) throw NewError("Dump not found");
    log::DebugAlways("stopping dump %s", id);
    pid_t pid = it->second;
    processes.erase(it);
    if (grace.count() > 0) std::this_thread::sleep_for(grace);
    // If the signal cannot be sent, a non-blocking waitpid reaps the child in case it has already
    // exited, and then the kill error is raised.
    if (::kill(pid, SIGINT) != 0) {
      int e = errno;
      int status;
      ::waitpid(pid, &status, WNOHANG);
      throw NewSystemError(e, "%s", ErrnoText(e));
    }
    // WaitProcess blocks until tcpdump exits after SIGINT; a result that describes a failed exit
    // is raised, wrapped.
    if (ShellResult failure = WaitProcess(pid)) throw WrappedError(*failure);
  }

  // The timer is counted before its thread exists, so a destructor running meanwhile still waits
  // for it. If the thread cannot be created, the count is taken back before the exception
  // propagates to StartDump.
  void start_timer(const std::shared_ptr<Captures>& self, const std::string& id, std::chrono::milliseconds timeout) {
    {
      std::lock_guard lock(timer_mutex);
      ++live_timers;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    try {
      // The thread holds its own shared_ptr, so the table, the mutexes and the condition variable
      // outlive the LocalSystem until the thread's final unlock.
      std::thread([self, id, deadline] { self->run_timer(id, deadline); }).detach();
    } catch (...) {
      std::lock_guard lock(timer_mutex);
      --live_timers;
      throw;
    }
  }

  void run_timer(const std::string& id, std::chrono::steady_clock::time_point deadline) {
    bool closed;
    {
      std::unique_lock lock(timer_mutex);
      // Wakes at the deadline, or as soon as closing is set. `closed` tells the two cases apart,
      // and only the deadline case logs a timeout.
      timers.wait_until(lock, deadline, [&] { return closing; });
      closed = closing;
    }
    if (!closed) log::DebugAlways("dump %s timed out", id);
    // "Dump not found" when it was stopped already; the file goes anyway, so no grace.
    (void)AsError([&] { stop_dump(id, std::chrono::milliseconds(0)); });
    ::unlink(capture_file(id).c_str());
    std::lock_guard lock(timer_mutex);
    --live_timers;
    // Wakes the destructor, which waits for live_timers to reach 0.
    timers.notify_all();
  }
};

LocalSystem::LocalSystem(std::string meminfo_path, std::chrono::milliseconds capture_timeout,
                         DownloadRegistrar register_download, std::chrono::milliseconds stop_grace)
    : meminfo_path_(std::move(meminfo_path)),
      capture_timeout_(capture_timeout),
      stop_grace_(stop_grace),
      register_download_(std::move(register_download)),
      captures_(std::make_shared<Captures>()) {}

// Waking every timer makes each one stop its capture without grace and delete its file. The wait
// returns only after the last timer has decremented live_timers.
LocalSystem::~LocalSystem() {
  std::unique_lock lock(captures_->timer_mutex);
  captures_->closing = true;
  captures_->timers.notify_all();
  captures_->timers.wait(lock, [&] { return captures_->live_timers == 0; });
}

std::string LocalSystem::capture_file(const std::string& id) { return "/tmp/capture-" + id + ".pcap"; }

std::string LocalSystem::FQDN() {
  // Any failure of the hostname program gives an empty name rather than an error. Trimming removes
  // the program's trailing newline.
  auto [output, failure] = shell->Output(std::nullopt, kHostnameProgram, {"-f"});
  if (failure) return "";
  return TrimSpace(output);
}

std::string LocalSystem::Hostname() {
  utsname names{};
  // Unlike FQDN, a failure here raises, carrying uname's errno.
  if (::uname(&names) != 0) {
    int e = errno;
    throw NewSystemError(e, "uname: %s", ErrnoText(e));
  }
  return names.nodename;
}

int64_t MemTotalKibibytes(const std::string& meminfo) {
  // Multiline mode lets ^ match at every line start, and case-insensitive matching covers the key.
  // Only the first match counts: for "MemTotal:       16318480 kB" the digits are 16318480, and
  // the unit is not checked.
  static const RE2 mem_total("(?im)^MemTotal:\\s+([0-9]+)");
  std::string digits;
  if (!RE2::PartialMatch(meminfo, mem_total, &digits)) return 0;
  int64_t value = 0;
  // from_chars reports result_out_of_range for a number beyond int64_t, which gives 0, the same as
  // a missing line.
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

int64_t LocalSystem::Memory() {
  std::string report;
  // Any error reading the report, such as a missing file, gives 0 instead of raising.
  if (Try([&] { report = fs->ReadBinFile(meminfo_path_); }).raised()) return 0;
  return MemTotalKibibytes(report);
}

std::vector<std::string> LocalSystem::GetIPAddresses(const std::string& interface_name) {
  // A name with an embedded NUL would be cut short by c_str and could then name a different
  // interface, so it is refused as an unknown device.
  if (interface_name.find('\0') != std::string::npos)
    throw NewSystemError(ENODEV, "E: could not find interface: %v", ErrnoText(ENODEV));
  // if_nametoindex returns 0 for an unknown name. An unknown interface is therefore an error,
  // while a known one without IPv4 addresses gives an empty list.
  if (::if_nametoindex(interface_name.c_str()) == 0) {
    int e = errno;
    throw NewSystemError(e, "E: could not find interface: %v", ErrnoText(e));
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    int e = errno;
    throw NewSystemError(e, "E:could not get addresses: %v", ErrnoText(e));
  }
  // Frees the list on every exit path, including an exception thrown by push_back.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, ::freeifaddrs);
  std::vector<std::string> addresses;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_name || interface_name != entry->ifa_name) continue;
    // Only IPv4 addresses are kept, in getifaddrs order; entries with no address are skipped.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    addresses.push_back(address_text(entry->ifa_addr));
  }
  return addresses;
}

std::vector<NetworkInterface> LocalSystem::NetworkInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    int e = errno;
    throw NewSystemError(e, "route ip+net: %s", ErrnoText(e));
  }
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, ::freeifaddrs);

  // The links first (with their index, which is the system's order), then
  // each address onto its link; an IPv4 address may carry a label "eth0:1".
  std::vector<std::pair<int, NetworkInterface>> links;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // getifaddrs reports each link once as an AF_PACKET entry that carries its index and hardware
    // address; the link's addresses come as separate entries under the same name.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    NetworkInterface iface;
    iface.name = entry->ifa_name;
    iface.flags = interface_flags(entry->ifa_flags);
    // sll_addr holds 8 bytes, so a longer reported length is cut to 8. An all-zero address, as on
    // loopback, leaves hardware_addr unset.
    std::vector<uint8_t> hardware(link->sll_addr, link->sll_addr + std::min<size_t>(link->sll_halen, 8));
    if (std::any_of(hardware.begin(), hardware.end(), [](uint8_t b) { return b != 0; })) iface.hardware_addr = hardware;
    links.emplace_back(link->sll_ifindex, std::move(iface));
  }
  // The stable sort keeps getifaddrs order among entries with equal indexes.
  std::stable_sort(links.begin(), links.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Tries the exact name first and then the part before ':', so the IPv4 label "eth0:1" lands on
  // "eth0"; a name without ':' is simply tried twice. An address whose name matches no link is
  // dropped.
  auto find_link = [&](std::string name) -> NetworkInterface* {
    for (int attempt = 0; attempt < 2; ++attempt) {
      for (auto& [index, iface] : links) {
        if (iface.name == name) return &iface;
      }
      name = name.substr(0, name.find(':'));
    }
    return nullptr;
  };
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr) continue;
    int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    if (NetworkInterface* iface = find_link(entry->ifa_name)) {
      iface->addrs.push_back({address_text(entry->ifa_addr), prefix_length(entry->ifa_netmask)});
    }
  }

  // The socket serves only as a handle for SIOCGIFMTU. A link whose ioctl fails keeps the default
  // mtu.
  int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (int e = errno; probe < 0) throw NewSystemError(e, "route ip+net: %s", ErrnoText(e));
  std::vector<NetworkInterface> out;
  for (auto& [index, iface] : links) {
    ifreq request{};
    // Copying at most IFNAMSIZ - 1 bytes into the zeroed request keeps ifr_name NUL-terminated.
    iface.name.copy(request.ifr_name, IFNAMSIZ - 1);
    if (::ioctl(probe, SIOCGIFMTU, &request) == 0) iface.mtu = request.ifr_mtu;
    out.push_back(std::move(iface));
  }
  ::close(probe);
  return out;
}

// The count is fixed when the program starts, so later changes to the allowed processors do not
// show here.
int64_t LocalSystem::Processors() { return processors_at_start; }

std::string LocalSystem::StartDump() {
  std::string id = Util::CreateUUID();
  // The table lock covers both the spawn and the insertion, so no stop or timer can look up this
  // id before its pid is recorded.
  std::lock_guard lock(captures_->mutex);
  log::DebugAlways("starting dump %s", id);
  SpawnOptions options;
  options.umask = kCaptureUmask;
  ChildProcess child =
      StartProcess(kCaptureProgram, {"-U", "-Z", "root", "-i", "any", "-s0", "-w", capture_file(id)}, options);
  captures_->processes[id] = child.pid;
  try {
    captures_->start_timer(captures_, id, capture_timeout_);
  } catch (...) {
    // Without its timer nothing would ever end the capture.
    captures_->processes.erase(id);
    ::kill(child.pid, SIGINT);
    (void)WaitProcess(child.pid);
    ::unlink(capture_file(id).c_str());
    throw;
  }
  return id;
}

CaptureDownload LocalSystem::StopDumpAndGetURL(const std::string& id) {
  // Checked before stop_dump, so without a registrar the capture keeps running.
  if (!register_download_) throw NewError("no download registrar");
  // Raises "Dump not found" for an id never started, already stopped or timed out, and then no
  // download is registered.
  captures_->stop_dump(id, stop_grace_);
  // The download's file name is stamped at the stop, not when the download is fetched.
  std::string name = download_file_name();
  std::string file = capture_file(id);
  // The callback captures the file and the name by value and does not touch this LocalSystem; the
  // request itself is ignored.
  std::string path = register_download_(kDownloadSuffix, [file, name](HttpResponse& response, const HttpRequest&) {
    return serve_capture(file, name, response);
  });
  return {std::move(name), std::move(path)};
}

}  // namespace vo
