#pragma once
// The store the Brain's benchmarks serve: one project "shop" of n entries as agents leave it,
// in a daemon of this process, with the floor every Brain route is measured against (one prefix
// scan of the project with each value turned into text) and the percentiles they report.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/daemon/routes.hpp"
#include "bench/daemon/in_process.hpp"
#include "core/txn.hpp"
#include "support/unicode.hpp"

namespace lorimet_bench::brain {

inline constexpr std::string_view kWriters[] = {"claude-code", "codex-mcp-client", "gemini-cli-mcp-client", "Zed"};

// One project of `n` entries as agents leave it: mostly notes, with tasks that depend on each
// other, facts citing source files, decisions citing facts, lessons about decisions and handoff
// notes pointing at tasks.
inline void fill(lorimet::core::db::Db& db, int n) {
  constexpr int kPerCommit = 1000;
  for (int from = 0; from < n; from += kPerCommit) {
    auto done = db.write("main", "fill", 1, [&](lorimet::core::txn::Txn& t) -> lorimet::core::error::Result<void> {
      for (int i = from; i < std::min(n, from + kPerCommit); ++i) {
        std::string key, value;
        lorimet::core::entry::Meta meta{{"lorimet.by", std::string(kWriters[i % 4])}};
        switch (i % 10) {
          case 0:
            key = fmt::format("shop:task:t{}", i);
            value = fmt::format(R"({{"title":"Task number {}","status":"open","depends_on":["t{}"]}})", i, i - 10);
            break;
          case 1:
            key = fmt::format("shop:fact:f{}", i);
            value = fmt::format("the cache for region {} expires after {} seconds", i, i % 600);
            meta["lorimet.sources"] = fmt::format(R"(["src/region/r{}.rs"])", i % 500);
            break;
          case 2:
            key = fmt::format("shop:decision:d{}", i);
            value = fmt::format("keep the cache; see fact:f{}", i - 1);
            break;
          case 3:
            key = fmt::format("shop:lesson:l{}", i);
            value = fmt::format(R"({{"lesson":"flushing early broke decision:d{} twice"}})", i - 1);
            break;
          case 4:
            if (i % 50 == 4) {
              key = fmt::format("shop:handoff:{:06}", i);
              value = fmt::format(R"({{"summary":"half done","next":["t{}","task number {}"]}})", i - 4, i - 14);
              break;
            }
            [[fallthrough]];
          default:
            key = fmt::format("shop:note:n{}", i);
            value = fmt::format("a note of about a hundred bytes, written by an agent while it worked on item {}", i);
        }
        lorimet::core::entry::Value v;
        v.value = lorimet::core::entry::Bytes(value);
        v.meta = std::move(meta);
        if (auto r = t.put(key, std::move(v)); !r) return r;
      }
      return {};
    });
    if (!done) std::abort();
  }
}

struct Served {
  lorimet::core::db::Db db = lorimet::core::db::Db::build("main");
  std::unique_ptr<lorimet_bench::InProcessDaemon> daemon;
};

// The daemons by entry count. Stopped at the end of main, while every process-wide table they
// use still exists.
inline std::map<int, std::unique_ptr<Served>>& all_served() {
  static std::map<int, std::unique_ptr<Served>> all;
  return all;
}

inline Served& served(int n) {
  auto& s = all_served()[n];
  if (!s) {
    s = std::make_unique<Served>();
    s->daemon = std::make_unique<lorimet_bench::InProcessDaemon>(
        std::filesystem::temp_directory_path() / fmt::format("lorimet-brain-bench-{}-{}", ::getpid(), n),
        lorimet::persist::Options{.fsync = lorimet::persist::wal::FsyncPolicy::Never}, lorimet::daemon::standard_routes,
        [&](lorimet::core::db::Db& db) {
          fill(db, n);
          s->db = db;
        });
  }
  return *s;
}

// A GET of a Brain route with the read token.
inline std::string brain_request(const lorimet_bench::InProcessDaemon& d, std::string_view target) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n", target,
                     d.port(), d.read_token());
}

inline std::string graph_request(const lorimet_bench::InProcessDaemon& d) { return brain_request(d, "/brain/graph?ns=shop"); }

struct Figures {
  double p50 = 0, p99 = 0;
};
inline Figures percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return {};
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

inline double since_ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The floor: one prefix scan of the project's entries with each value turned into text.
inline double floor_ms(const Served& s, int n) {
  const auto t0 = std::chrono::steady_clock::now();
  auto view = s.db.read("main");
  std::size_t seen = 0;
  for (const auto& [key, entry] : view->list("shop:", std::nullopt)) {
    auto text = lorimet::support::unicode::lossy_utf8(entry->value.view());
    benchmark::DoNotOptimize(text);
    ++seen;
  }
  if (seen != static_cast<std::size_t>(n)) std::abort();
  return since_ms(t0);
}

}  // namespace lorimet_bench::brain
