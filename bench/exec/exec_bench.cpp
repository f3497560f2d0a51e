// The executor's cost over the store calls it makes: put and get through execute_in against
// the same Db calls made directly; and `branches` (100 branches over 10^4 commits) against the
// literal walk that rebuilds a hash set of ancestors per branch and for the default head.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>

#include "app/exec/ancestry.hpp"
#include "app/exec/exec.hpp"
#include "core/db.hpp"

namespace {

using lorimet::cli::Command;
using lorimet::core::db::Db;
namespace exec = lorimet::exec;

lorimet::core::entry::Value text(std::string s) {
  lorimet::core::entry::Value v;
  v.value = lorimet::core::entry::Bytes(std::move(s));
  return v;
}

exec::Context context() {
  return {"bench", std::nullopt, std::nullopt, lorimet::tools::Shared::in_memory()};
}

void BM_PutDirect(benchmark::State& state) {
  Db db = Db::build("main");
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(db.put("main", "k" + std::to_string(i++ % 1000), text("value")));
}
BENCHMARK(BM_PutDirect);

void BM_PutExecute(benchmark::State& state) {
  Db db = Db::build("main");
  const auto ctx = context();
  std::size_t i = 0;
  for (auto _ : state) {
    Command::Put p;
    p.key = "k" + std::to_string(i++ % 1000);
    p.value = "value";
    benchmark::DoNotOptimize(exec::execute_in(db, "main", Command(std::move(p)), ctx));
  }
}
BENCHMARK(BM_PutExecute);

void BM_GetDirect(benchmark::State& state) {
  Db db = Db::build("main");
  for (int i = 0; i < 1000; ++i) (void)db.put("main", "k" + std::to_string(i), text("value"));
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(db.get("main", "k" + std::to_string(i++ % 1000)));
}
BENCHMARK(BM_GetDirect);

void BM_GetExecute(benchmark::State& state) {
  Db db = Db::build("main");
  for (int i = 0; i < 1000; ++i) (void)db.put("main", "k" + std::to_string(i), text("value"));
  const auto ctx = context();
  std::size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        exec::execute_in(db, "main", Command(Command::Get{"k" + std::to_string(i++ % 1000)}), ctx));
}
BENCHMARK(BM_GetExecute);

// 100 branches over 10^4 commits: each branch forked from main at a different point, with
// commits of its own, main moving on between forks.
Db history() {
  Db db = Db::build("main");
  for (int b = 0; b < 100; ++b) {
    for (int i = 0; i < 50; ++i) (void)db.put("main", "m" + std::to_string(i), text(std::to_string(b)));
    const std::string name = "b" + std::to_string(b);
    (void)db.fork("main", name);
    for (int i = 0; i < 50; ++i) (void)db.put(name, "k" + std::to_string(i), text("x"));
  }
  return db;
}

void BM_Branches(benchmark::State& state) {
  Db db = history();
  const auto ctx = context();
  for (auto _ : state) benchmark::DoNotOptimize(exec::execute_in(db, "main", Command(Command::Branches{}), ctx));
}
BENCHMARK(BM_Branches)->Unit(benchmark::kMillisecond);

// The literal form: a hash set of every ancestor per branch and for the default head, rebuilt
// for every branch.
void BM_BranchesLiteralWalk(benchmark::State& state) {
  Db db = history();
  using Id = lorimet::core::id::CommitId;
  using Set = std::unordered_set<Id, lorimet::core::id::CommitIdHash>;
  for (auto _ : state) {
    const auto g = db.graph();
    std::unordered_map<Id, lorimet::core::commit::CommitPtr, lorimet::core::id::CommitIdHash> by_id;
    for (const auto& c : g.commits) by_id.emplace(c->id, c);
    auto ancestors = [&](const Id& start) {
      Set out;
      std::vector<Id> stack{start};
      while (!stack.empty()) {
        Id id = stack.back();
        stack.pop_back();
        if (!out.insert(id).second) continue;
        if (auto it = by_id.find(id); it != by_id.end())
          for (const Id& p : it->second->parents) stack.push_back(p);
      }
      return out;
    };
    Id main_head = g.branches.front().head;
    for (const auto& b : g.branches)
      if (b.is_default) main_head = b.head;
    std::uint64_t total = 0;
    for (const auto& b : g.branches) {
      if (b.is_default) continue;
      const Set a = ancestors(b.head), m = ancestors(main_head);
      for (const Id& id : a) total += !m.contains(id);
      for (const Id& id : m) total += !a.contains(id);
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_BranchesLiteralWalk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
