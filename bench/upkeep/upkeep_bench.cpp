// Project upkeep: word search over 10^4 documents, the flag scan of a 2,000-entry directory,
// and the newest lessons among 10^4. Each is set against the plain approach it replaces,
// measured in the same run: a substring scan of every document, the all-pairs duplicate walk,
// and the whole-prefix listing reversed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/upkeep/find.hpp"
#include "app/upkeep/flags.hpp"
#include "app/upkeep/lessons.hpp"
#include "core/db.hpp"
#include "core/txn.hpp"

using lorimet::core::db::Db;

namespace {

const std::vector<std::string> kVocabulary = [] {
  std::vector<std::string> words = {"deploy", "pipeline", "config", "login", "token", "cache",
                                    "database", "migration", "release", "branch", "merge",
                                    "review", "schema", "index", "query", "latency"};
  for (int i = 0; i < 984; ++i) words.push_back(fmt::format("word{}", i));
  return words;
}();

struct Corpus {
  std::vector<std::string> keys, texts;
  std::vector<lorimet::upkeep::find::Doc> docs;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> pick(0, kVocabulary.size() - 1);
    for (int i = 0; i < 10'000; ++i) {
      c.keys.push_back(fmt::format("shop:note:{}-{}", kVocabulary[pick(rng)], i));
      std::string t;
      for (int w = 0; w < 30; ++w) {
        if (w) t += w % 7 == 0 ? ". " : " ";
        std::string word = kVocabulary[pick(rng)];
        if (w % 5 == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        t += word;
      }
      c.texts.push_back(std::move(t));
    }
    for (int i = 0; i < 10'000; ++i) c.docs.push_back({c.keys[i], c.texts[i]});
    return c;
  }();
  return c;
}

void Rank(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    auto hits = lorimet::upkeep::find::rank(c.docs, "deploy pipeline config", 20);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * c.docs.size());
}
BENCHMARK(Rank)->Unit(benchmark::kMillisecond);

// Peer: lower-case every document and look for the query words as substrings.
void RankPeerSubstringScan(benchmark::State& state) {
  const Corpus& c = corpus();
  const std::vector<std::string> query = {"deploy", "pipeline", "config"};
  for (auto _ : state) {
    std::size_t found = 0;
    for (const auto& d : c.docs) {
      std::string lower(d.text);
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      for (const auto& q : query) found += lower.find(q) != std::string::npos;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * c.docs.size());
}
BENCHMARK(RankPeerSubstringScan)->Unit(benchmark::kMillisecond);

// One directory of 2,000 entries. Shape 0: distinct values but for ten near-identical pairs
// (the common case). Shape 1: every value equal and most keys near each other (the cap of 50
// flags ends the walk early). Shape 2: every value equal and no two keys near (all pairs are
// compared, each stopping early).
Db directory_db(int shape) {
  Db db = Db::build("main");
  auto txn = lorimet::core::txn::Txn::open(db, "main");
  std::mt19937 rng(3);
  for (int i = 0; i < 1980; ++i) {
    lorimet::core::entry::Value v;
    v.value = lorimet::core::entry::Bytes(shape != 0 ? std::string("same") : fmt::format("value {}", i));
    std::string segment = fmt::format("topic-{:05}-entry", i);
    if (shape == 2) {
      for (char& c : segment) c = static_cast<char>('a' + rng() % 26);
    }
    (void)txn->put("shop:notes:" + segment, v);
  }
  for (int i = 0; i < 10; ++i) {
    lorimet::core::entry::Value v;
    v.value = lorimet::core::entry::Bytes(fmt::format("pair {}", i));
    (void)txn->put(fmt::format("shop:notes:pair-{}-auth-flow", i), v);
    (void)txn->put(fmt::format("shop:notes:pair-{}-Auth_Flows", i), v);
  }
  (void)std::move(*txn).commit("fill");
  return db;
}

void ScanDirectory(benchmark::State& state) {
  Db db = directory_db(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto flags = lorimet::upkeep::flags::scan(db, "main", "shop");
    benchmark::DoNotOptimize(flags);
  }
}
BENCHMARK(ScanDirectory)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Peer: the duplicate rule as an all-pairs walk over the directory.
void ScanDirectoryPeerAllPairs(benchmark::State& state) {
  Db db = directory_db(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const auto listed = db.list("main", "shop:");
    const auto& rows = listed.value();
    std::size_t found = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      for (std::size_t j = i + 1; j < rows.size(); ++j) {
        if (rows[i].second->value == rows[j].second->value &&
            lorimet::upkeep::flags::near(rows[i].first, rows[j].first)) {
          ++found;
        }
      }
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(ScanDirectoryPeerAllPairs)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

Db lessons_db() {
  Db db = Db::build("main");
  auto txn = lorimet::core::txn::Txn::open(db, "main");
  for (int i = 1; i <= 10'000; ++i) {
    lorimet::core::entry::Value v;
    v.value = lorimet::core::entry::Bytes(fmt::format(R"({{"lesson":"lesson {}","task":"t{}"}})", i, i));
    (void)txn->put(lorimet::upkeep::lessons::key("shop", i), v);
  }
  (void)std::move(*txn).commit("fill");
  return db;
}

void Recent(benchmark::State& state) {
  Db db = lessons_db();
  for (auto _ : state) {
    auto views = lorimet::upkeep::lessons::recent(db, "main", "shop", 10);
    benchmark::DoNotOptimize(views);
  }
}
BENCHMARK(Recent)->Unit(benchmark::kMicrosecond);

// Peer: list the whole prefix, reverse it and view the first ten.
void RecentPeerWholePrefix(benchmark::State& state) {
  Db db = lessons_db();
  for (auto _ : state) {
    auto listed = db.list("main", lorimet::upkeep::lessons::prefix("shop"));
    std::reverse(listed->begin(), listed->end());
    std::vector<lorimet::support::json::Value> views;
    for (std::size_t i = 0; i < 10 && i < listed->size(); ++i) {
      views.push_back(lorimet::upkeep::lessons::view((*listed)[i].first, *(*listed)[i].second));
    }
    benchmark::DoNotOptimize(views);
  }
}
BENCHMARK(RecentPeerWholePrefix)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
