// The hub's own costs without the network: dispatching one console frame to
// its action and reply, and masking a frame for the debug log.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "server/hub.h"
#include "server/send.h"

namespace vo {
namespace {

class NullLink : public ClientLink {
 public:
  void Send(std::string text, std::string) override { benchmark::DoNotOptimize(text); }
  void Close() override {}
};

void BM_HandleFrame(benchmark::State& state) {
  RegisterConsoleAction("ping", [](Request& request) { request.ReplyWithSuccess(); });
  auto client = std::make_shared<Client>("bench", "127.0.0.1", std::make_shared<NullLink>());
  const std::string frame = R"({"action":"ping","message_id":12345})";
  for (auto _ : state) hub().handle_frame(client, frame);
}
BENCHMARK(BM_HandleFrame);

void BM_MaskFrame(benchmark::State& state) {
  const std::string frame =
      R"({"action":"authenticate","message_id":1,"username":"admin","password":"hunter2","extra":{"token":"x","list":[1,2,3]}})";
  for (auto _ : state) benchmark::DoNotOptimize(masked_frame_text(frame));
}
BENCHMARK(BM_MaskFrame);

}  // namespace
}  // namespace vo

BENCHMARK_MAIN();
