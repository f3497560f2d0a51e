// `log --graph` end to end (the description read from the store, then drawn) on 10^4 commits,
// 200 branches, 100 remembered discards and 10^4 keys per branch; beside it the literal lesson
// scan, which lists every branch whole and reads each entry.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>

#include "app/exec/exec.hpp"
#include "app/history/history.hpp"
#include "app/upkeep/lessons.hpp"
#include "core/db.hpp"
#include "support/json_lenient.hpp"

namespace {

using lorimet::core::db::Db;

// Wraps s as the entry's bytes and leaves the rest of the value at its default.
lorimet::core::entry::Value text(std::string s) {
  lorimet::core::entry::Value v;
  v.value = lorimet::core::entry::Bytes(std::move(s));
  return v;
}

// Built once on first call and shared by both benchmarks, so neither times the setup; main holds
// 9,980 plain keys and 20 lessons, 10^4 in all.
Db& store() {
  static Db db = [] {
    Db d = Db::build("main");
    for (int i = 0; i < 10000 - 20; ++i) (void)d.put("main", "k" + std::to_string(i), text("value"));
    // Lesson i names branch gone(i % 10), so lessons 3 and 13 both name gone3 and the scan's map
    // keeps only one of them.
    for (int i = 0; i < 20; ++i)
      (void)d.put("main", "web:lesson:" + std::to_string(i),
                  text(R"({"lesson":"lesson )" + std::to_string(i) + R"(","branch":"gone)" +
                       std::to_string(i % 10) + R"(","by":"x"})"));
    // Ten names, each forked and discarded ten times, give the 100 remembered discards.
    for (int i = 0; i < 100; ++i) {
      const std::string name = "gone" + std::to_string(i % 10);
      (void)d.fork("main", name);
      (void)d.discard(name);
    }
    // 199 forks plus main make the 200 branches, each forked from main with its 10^4 keys.
    for (int b = 0; b < 199; ++b) (void)d.fork("main", "b" + std::to_string(b));
    return d;
  }();
  return db;
}

void BM_LogGraphEndToEnd(benchmark::State& state) {
  Db& db = store();
  lorimet::style::Style plain;
  for (auto _ : state) {
    // The description is read again in each iteration, so the timing covers the store read as well
    // as the drawing.
    const auto description = lorimet::exec::history(db, std::nullopt);
    benchmark::DoNotOptimize(lorimet::history::render(description, plain));
  }
}
BENCHMARK(BM_LogGraphEndToEnd)->Unit(benchmark::kMillisecond);

void BM_LiteralLessonScan(benchmark::State& state) {
  Db& db = store();
  namespace lj = lorimet::support::json::lenient;
  for (auto _ : state) {
    std::unordered_map<std::string, std::string> lessons;
    // Each branch is listed whole with an empty prefix, so on the order of 200 × 10^4 entries are
    // walked per iteration to reach the 20 lesson keys.
    for (const auto& b : db.branches()) {
      auto entries = db.list(b.name, "", std::nullopt);
      if (!entries) continue;
      for (const auto& [key, entry] : *entries) {
        if (key.find(":lesson:") == std::string::npos) continue;
        const auto v = lorimet::upkeep::lessons::view(key, *entry);
        if (auto br = lj::text_if(lj::member(v, "branch")))
          if (auto l = lj::text_if(lj::member(v, "lesson"))) lessons[std::string(*br)] = *l;
      }
    }
    benchmark::DoNotOptimize(lessons);
  }
}
BENCHMARK(BM_LiteralLessonScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
