#pragma once
// Latency of requests made by many clients at once: each client runs on its own thread, every
// request is timed on its own, and the run reports p50 and p99 in microseconds and the rate.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace lorimet_bench {

// One iteration of `state`: make(c) is called for every client c before the clock starts and
// gives the client's request, a callable taking the request's number (it returns once the
// answer is in); then every client makes `per_client` requests at once. Gives every latency.
template <class Make>
std::vector<double> timed_clients(benchmark::State& state, int clients, int per_client, Make make) {
  using Client = decltype(make(0));
  std::vector<Client> made;
  made.reserve(clients);
  for (int c = 0; c < clients; ++c) made.push_back(make(c));
  std::mutex mu;
  std::vector<double> all;
  std::vector<std::thread> threads;
  const auto t0 = std::chrono::steady_clock::now();
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      std::vector<double> mine;
      mine.reserve(per_client);
      for (int i = 0; i < per_client; ++i) {
        const auto s = std::chrono::steady_clock::now();
        made[c](i);
        mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - s).count());
      }
      std::lock_guard lk(mu);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  for (auto& t : threads) t.join();
  state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return all;
}

// p50_us, p99_us and requests_per_s (over the manual time) of the latencies.
inline void report(benchmark::State& state, std::vector<double> us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(us.size()), benchmark::Counter::kIsRate);
}

}  // namespace lorimet_bench
