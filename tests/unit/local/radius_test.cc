// The UDP exchange on loopback against responders in this process: the
// resend, the time limit, refused replies, a closed port, bad addresses.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "local/local_radius.h"

namespace vo {
namespace {

using namespace std::chrono_literals;

// A UDP socket on 127.0.0.1 whose thread answers the n-th datagram (counted
// from 1) with `answer(n, datagram)`: any number of datagrams, none included.
class Responder {
 public:
  using Answer = std::function<std::vector<std::string>(int n, const std::string& datagram)>;

  explicit Responder(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is left 0, so the kernel picks a free loopback port; getsockname below reads the
    // chosen port back into port_.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t size = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
    // A 50 ms receive timeout makes recvfrom return -1 regularly, so serve() gets to check stop_
    // and the destructor's join cannot block forever.
    timeval tv{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The thread starts last, once fd_ and port_ are set, since serve() reads fd_.
    thread_ = std::thread([this] { serve(); });
  }
  ~Responder() {
    // The thread sees stop_ within one 50 ms receive timeout, and only then is the socket closed.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int received() const { return received_; }

 private:
  void serve() {
    std::string buffer(65536, '\0');
    while (!stop_) {
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &size);
      // Timeouts and other receive failures are not counted; the loop just returns to check stop_.
      if (n < 0) continue;
      // Counted before answering, so the first datagram is passed to answer as n = 1.
      int count = ++received_;
      for (const std::string& d : answer_(count, buffer.substr(0, static_cast<size_t>(n))))
        ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&peer), size);
    }
  }

  Answer answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Atomic because the test thread reads the count while serve() increments it.
  std::atomic<int> received_{0};
  std::thread thread_;
};

// The tests below read these as a 500 ms limit, a 100 ms resend interval and at most ten refused
// replies.
const ExchangeLimits kFast{500ms, 100ms, 10};

// Only replies that start with "ok" are taken; any other datagram counts as refused.
bool take_ok(std::string_view d) { return d.starts_with("ok"); }

TEST(LocalRadiusTest, TheRequestIsSentAgainUntilAReplyIsTaken) {
  Responder r([](int n, const std::string& d) {
    // The first two datagrams get no answer, so the exchange must resend twice (at about 100 and
    // 200 ms) before the third is answered.
    return n < 3 ? std::vector<std::string>{} : std::vector<std::string>{"ok:" + d};
  });
  auto [reply, error] = LocalRadius().Exchange(r.address(), "ping", kFast, take_ok);
  ASSERT_FALSE(error) << error->message();
  EXPECT_EQ(reply, "ok:ping");
  // Exactly three, because sending stops as soon as a reply is taken.
  EXPECT_EQ(r.received(), 3);
}

TEST(LocalRadiusTest, ASilentServerIsATimeoutAfterTheLimitWithAResendEachInterval) {
  Responder r([](int, const std::string&) { return std::vector<std::string>{}; });
  auto start = std::chrono::steady_clock::now();
  auto [reply, error] = LocalRadius().Exchange(r.address(), "ping", kFast, take_ok);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "no reply from " + r.address() + " within 500ms");
  EXPECT_GE(took, 500ms);
  // Waits one more interval so that datagrams sent just before the limit have reached the
  // responder before it is counted.
  std::this_thread::sleep_for(100ms);
  // At 0, 100, 200, 300 and 400 ms: never more often than the interval; a
  // loaded machine may wake the resend late and send fewer.
  EXPECT_LE(r.received(), 5);
  EXPECT_GE(r.received(), 2);
}

TEST(LocalRadiusTest, RefusedRepliesAreDroppedUntilTheLimit) {
  // Nine refused datagrams, then the reply: taken.
  Responder nine([](int, const std::string&) {
    // All ten answers go out in reply to the first datagram; nine refused ones stay under the
    // limit of ten.
    std::vector<std::string> out(9, "garbage");
    out.push_back("ok");
    return out;
  });
  auto [reply, error] = LocalRadius().Exchange(nine.address(), "ping", kFast, take_ok);
  ASSERT_FALSE(error) << error->message();
  EXPECT_EQ(reply, "ok");
  // Ten refused: the exchange ends before its time is up.
  Responder ten([](int, const std::string&) { return std::vector<std::string>(10, "garbage"); });
  auto start = std::chrono::steady_clock::now();
  // The ten refused replies arrive just after the first send, so with a 5 s limit the error must
  // come long before 4 s.
  auto [none, too_many] = LocalRadius().Exchange(ten.address(), "ping", ExchangeLimits{5s, 1s, 10}, take_ok);
  ASSERT_TRUE(too_many);
  EXPECT_EQ(too_many->message(), "10 invalid replies from " + ten.address());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(LocalRadiusTest, TransportFailuresAreErrors) {
  int port = 0;
  {
    Responder gone([](int, const std::string&) { return std::vector<std::string>{}; });
    port = std::stoi(gone.address().substr(10));
  }
  // The block above closed that socket, so the datagram goes to a port with nothing bound, and the
  // exchange must report the refusal.
  auto [reply, refused] = LocalRadius().Exchange("127.0.0.1:" + std::to_string(port), "ping", kFast, take_ok);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->message().find("connection refused"), std::string::npos) << refused->message();
  EXPECT_EQ(refused->errno_value(), ECONNREFUSED);
  // These are a missing port, one above 65535, a non-number and an empty port: each must fail.
  for (const char* address : {"127.0.0.1", "127.0.0.1:99999", "127.0.0.1:port", "127.0.0.1:"}) {
    auto [r, error] = LocalRadius().Exchange(address, "ping", kFast, take_ok);
    EXPECT_TRUE(error) << address;
  }
}

}  // namespace
}  // namespace vo
