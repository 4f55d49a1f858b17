// The container adapter's one LXD client used from several threads at once
// (request threads, task bodies and the store's capacity checks all call it),
// against a small LXD on a real Unix socket.
// Boost.Asio's fences draw GCC's -Wtsan in the thread-sanitised build;
// ThreadSanitizer sees Asio's synchronisation through its mutexes anyway.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "local/local_lxc.h"
#include "local/lxd_client.h"

namespace vo {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;

// Answers every connection on its own thread: an instance named after the
// path, the pool "default", or LXD's 404.
class SmallLxd {
 public:
  explicit SmallLxd(int connections)
      : dir_(std::filesystem::temp_directory_path() / ("lxd-stress-" + std::to_string(getpid()))),
        path_((std::filesystem::create_directories(dir_), (dir_ / "unix.socket").string())),
        acceptor_(io_, net::local::stream_protocol::endpoint(path_)),
        server_([this, connections] { serve(connections); }) {}
  ~SmallLxd() {
    server_.join();
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }

 private:
  void serve(int connections) {
    std::vector<std::thread> sessions;
    for (int i = 0; i < connections; ++i) {
      auto s = std::make_shared<net::local::stream_protocol::socket>(io_);
      acceptor_.accept(*s);
      sessions.emplace_back([s] { answer(*s); });
    }
    for (auto& t : sessions) t.join();
  }
  static void answer(net::local::stream_protocol::socket& s) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(s, buffer, req);
    std::string target(req.target());
    std::string metadata;
    const std::string prefix = "/1.0/instances/";
    if (target == "/1.0/storage-pools/default") {
      metadata = R"({"driver":"btrfs","config":{"size":"8GiB"}})";
    } else if (target.rfind(prefix, 0) == 0) {
      metadata = R"({"name":")" + target.substr(prefix.size()) + R"("})";
    }
    http::response<http::string_body> res{metadata.empty() ? http::status::not_found : http::status::ok, 11};
    res.body() = metadata.empty() ? R"({"type":"error","error":"Not Found","error_code":404})"
                                  : R"({"type":"sync","status_code":200,"metadata":)" + metadata + "}";
    res.prepare_payload();
    http::write(s, res);
  }

  std::filesystem::path dir_;
  std::string path_;
  net::io_context io_;
  net::local::stream_protocol::acceptor acceptor_;
  std::thread server_;
};

TEST(LxdClientStress, OneClientServesManyThreadsEachOnItsOwnConnection) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  SmallLxd lxd(kThreads * kRounds * 2);
  auto client = std::make_shared<LxdClient>(lxd.path());
  LocalLXC adapter(client);
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::string name = "c" + std::to_string(t) + "-" + std::to_string(r);
        if (client->GetInstance(name)["name"] != name) ++wrong;
        if (adapter.PhysicalDiskspace() != 8 * 1073741824LL) ++wrong;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vo
