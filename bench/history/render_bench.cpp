// The `log --graph` drawing of a large store: 10^4 commits (a main line of 5,000 and 200
// branches of 25 commits forked from it), 200 branch heads and 100 discarded records, all drawn,
// with colour and Unicode on. The peer, measured in the same run, writes the same description
// as compact JSON: the cost of merely passing the description along once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/history/history.hpp"

namespace {

using lorimet::history::Value;

std::string id(int n) { return fmt::format("{:064x}", n); }

Value description() {
  struct C {
    std::uint64_t seq;
    std::string commit;
    std::vector<std::string> parents;
  };
  std::vector<C> commits;
  const int kMain = 5000, kBranches = 200, kEach = 25;
  for (int i = 0; i < kMain; ++i)
    commits.push_back({static_cast<std::uint64_t>(i), id(i),
                       i == 0 ? std::vector<std::string>{} : std::vector<std::string>{id(i - 1)}});
  Value branches = Value::array();
  branches.push_back(Value{{"name", "main"}, {"head", id(kMain - 1)}, {"is_default", true}});
  int next = kMain;
  for (int b = 0; b < kBranches; ++b) {
    const int fork = b * kEach;
    std::string parent = id(fork);
    for (int k = 1; k <= kEach; ++k) {
      commits.push_back({static_cast<std::uint64_t>(fork + k), id(next), {parent}});
      parent = id(next++);
    }
    branches.push_back(
        Value{{"name", fmt::format("topic-{:03}", b)}, {"head", parent}, {"is_default", false}});
  }
  std::sort(commits.begin(), commits.end(), [](const C& a, const C& b) {
    return a.seq != b.seq ? a.seq > b.seq : a.commit < b.commit;
  });
  Value list = Value::array();
  for (const C& c : commits)
    list.push_back(Value{{"commit", c.commit},
                         {"parents", c.parents},
                         {"seq", c.seq},
                         {"message", fmt::format("change {}", c.seq)},
                         {"changes", 1},
                         {"by", "claude-code"},
                         {"fork_point", false}});
  Value discarded = Value::array();
  for (int d = 0; d < 100; ++d)
    discarded.push_back(Value{{"name", fmt::format("tried-{}", d)},
                              {"forked_at", id(d * 37)},
                              {"commits", 3},
                              {"lesson", "slower than the cache"}});
  return Value{{"commits", list}, {"omitted", 0}, {"branches", branches}, {"discarded", discarded}};
}

const Value& shared() {
  static const Value v = description();
  return v;
}

void BM_HistoryRender(benchmark::State& state) {
  lorimet::style::Style st;
  st.color = true;
  st.unicode = true;
  const Value& g = shared();
  for (auto _ : state) benchmark::DoNotOptimize(lorimet::history::render(g, st));
}
BENCHMARK(BM_HistoryRender)->Unit(benchmark::kMillisecond);

void BM_PeerCompactJson(benchmark::State& state) {
  const Value& g = shared();
  for (auto _ : state) benchmark::DoNotOptimize(lorimet::support::json::compact(g));
}
BENCHMARK(BM_PeerCompactJson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
