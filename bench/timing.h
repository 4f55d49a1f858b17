// The benchmarks' two ways of measuring: the median duration of repeated runs,
// and a rate counted by worker threads over a window of wall time.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace vo::bench {

// The median of `repeats` runs of `run` (at least one), in milliseconds.
inline double median_ms(int repeats, const std::function<void()>& run) {
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    auto start = std::chrono::steady_clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Runs worker(i, stop, done) on `threads` threads; each loops until `stop` is
// set and adds its completed operations to `done`. After `warm_up` (for the
// workers to get going) the operations are counted over `seconds`; then the
// workers are stopped and joined. Returns the operations per second.
template <class Worker>
double measured_rate(int threads, std::chrono::milliseconds warm_up, double seconds, Worker worker) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&, i] { worker(i, stop, done); });
  std::this_thread::sleep_for(warm_up);
  long start = done.load();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  long end = done.load();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop = true;
  for (auto& t : pool) t.join();
  return (end - start) / elapsed;
}

}  // namespace vo::bench
