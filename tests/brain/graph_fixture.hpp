#pragma once
// A small store for building memory graphs: entries written as a client would (the writer in
// `lorimet.by`, sources in `lorimet.sources`), leases, briefings and stale reports in the shared
// state, and graphs rendered one line per node and per edge, so a case states what it expects.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/brain/value.hpp"
#include "app/brain/graph/graph.hpp"

namespace brain_test {

namespace graph = lorimet::brain::graph;

struct Store {
  lorimet::core::db::Db db = lorimet::core::db::Db::build("main");
  std::shared_ptr<lorimet::tools::Shared> shared = lorimet::tools::Shared::in_memory();
  std::vector<lorimet::events::Connected> connected;

  // Writes one entry on `branch`; returns the sequence of the commit it made.
  std::uint64_t put(std::string_view key, std::string_view value, std::optional<std::string> by = {},
                    std::optional<std::string> sources = {}, lorimet::core::entry::Meta meta = {},
                    std::string_view branch = "main") {
    lorimet::core::entry::Value v = brain_test::value(value);
    v.meta = std::move(meta);
    if (by) v.meta["lorimet.by"] = *by;
    if (sources) v.meta["lorimet.sources"] = *sources;
    auto head = db.put(branch, key, v);
    EXPECT_TRUE(head.has_value()) << key;
    return head ? (*db.commit(*head))->seq : 0;
  }
  // A lease on `key` held by `holder` that ends `seconds` from now (past when negative).
  void lease(std::string_view key, std::string holder, int seconds) {
    shared->board.leases.with([&](auto& map) {
      map[std::string(key)] = lorimet::board::Lease{
          std::move(holder), "session", std::chrono::system_clock::now() + std::chrono::seconds(seconds), 60};
    });
  }
  // Records a briefing of `project` served to the client named `to`.
  void brief(std::string_view project, std::string to, std::uint64_t seq, std::uint64_t bytes,
             std::vector<std::string> keys, std::string branch = "main") {
    lorimet::upkeep::sidecar::Briefing b;
    b.seq = seq;
    b.branch = std::move(branch);
    b.to = std::move(to);
    b.bytes = bytes;
    b.keys = std::move(keys);
    shared->sidecar.note_briefing(project, std::move(b));
  }
  void stale(std::string_view project, std::vector<std::string> keys) {
    std::vector<std::pair<std::string, std::string>> checks;
    for (auto& k : keys) checks.emplace_back(std::move(k), "stale");
    shared->sidecar.note_facts(project, checks);
  }
  void connect(std::string client, std::string ns = "shop") { connected.push_back({std::move(client), std::move(ns)}); }

  graph::Graph graph(std::string_view ns = "shop", std::optional<std::uint64_t> at = std::nullopt,
                     std::string_view branch = "main") {
    auto g = graph::build(db, branch, ns, at, *shared, connected);
    EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().to_string());
    return g ? std::move(*g) : graph::Graph{};
  }
};

// "id|kind|label|seq|state|who", "-" for what a node lacks.
inline std::vector<std::string> node_lines(const graph::Graph& g) {
  std::vector<std::string> out;
  for (const auto& n : g.nodes)
    out.push_back(fmt::format("{}|{}|{}|{}|{}|{}", n.id, n.kind, n.label, n.seq,
                              n.state ? std::string(*n.state) : "-", n.who.value_or("-")));
  return out;
}

// "from-id kind to-id", in the graph's edge order.
inline std::vector<std::string> edge_lines(const graph::Graph& g) {
  std::vector<std::string> out;
  for (const auto& e : g.edges) out.push_back(fmt::format("{} {} {}", g.nodes[e.from].id, e.kind, g.nodes[e.to].id));
  return out;
}

}  // namespace brain_test
