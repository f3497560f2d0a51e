#pragma once
// The memory graph: one project on one branch, now or at a past sequence, as nodes (entries,
// the files they cite, the briefings served, the agents) and the edges between them, with each
// node's place in the page's seven columns. Built afresh for every request; it reads the store
// through a commit's own map (never through reads that feed the access log), the sidecar, the
// board's leases and a snapshot of the connected clients, and changes none of them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/events/events.hpp"
#include "app/tools/shared.hpp"
#include "core/db.hpp"
#include "core/error.hpp"
#include "core/view.hpp"
#include "support/json.hpp"

namespace lorimet::brain::graph {

struct Node {
  std::string id;         // an entry's key, "file:{path}", "brief:{order:012}", "agent:{name}"
  std::string_view kind;  // agent, brief, decision, handoff, lesson, task, fact, entry, file
  std::string label;
  std::uint64_t seq = 0;  // the sequence from which the node exists
  std::optional<std::string_view> state;  // open/claimed/done, stale, connected/away
  std::optional<std::string> who;         // the writer's display name; "Lorimet" for briefings
  // The whole first line a label was cut from (only for a cut label): what the export judges
  // before it lets the label out.
  std::optional<std::string> line;
  bool operator==(const Node&) const = default;
};

struct Place {
  std::uint8_t column = 0;  // 0 to 6
  std::uint16_t y = 0;      // 0 to kHeight, from the top
  bool operator==(const Place&) const = default;
};

struct Edge {
  std::size_t from = 0;  // positions in Graph::nodes
  std::size_t to = 0;
  std::string_view kind;
  auto operator<=>(const Edge&) const = default;
  bool operator==(const Edge&) const = default;
};

struct Graph {
  std::optional<std::uint64_t> at;  // the sequence asked for; none: the branch now
  std::uint64_t seq = 0;            // the sequence of the commit read
  std::vector<Node> nodes;          // by column of their kind, then id
  std::vector<Place> places;        // one per node, same order
  std::vector<Edge> edges;          // ascending, no repeats
};

// The most members a column spreads evenly, and the scale of a place's height.
inline constexpr std::size_t kFew = 12;
inline constexpr std::uint32_t kHeight = 65535;

// Whether the project holds a key (the set of its keys, in whatever form the caller has it).
using Holds = std::function<bool(std::string_view key)>;

// The graph of `ns` on `branch`, at the newest commit at or before `at` when given. The only
// failure is the store's (no such branch, no commit at that sequence, a missing commit).
[[nodiscard]]
lorimet::core::error::Result<Graph> build(const lorimet::core::db::Db& db, std::string_view branch,
                                         std::string_view ns, std::optional<std::uint64_t> at,
                                         tools::Shared& shared,
                                         const std::vector<events::Connected>& connected);

// The graph of `ns` from one commit of `branch` read already: `view` is the branch now when
// `at` is none, else the commit in force at `at`. Cannot fail.
Graph build_in(const lorimet::core::view::ReadView& view, std::string_view branch,
               std::string_view ns, std::optional<std::uint64_t> at, tools::Shared& shared,
               const std::vector<events::Connected>& connected);

// The one-line label of a text: its first line (after trimming the whole text), trimmed, cut
// to 60 characters with "…" after a cut. When it is cut and `whole` is given, `whole` receives
// the uncut line.
std::string label(std::string_view text, std::optional<std::string>* whole = nullptr);

// The column of a kind: agent 0, brief 1, decision and handoff 2, lesson 3, task 4, file 6,
// every other kind 5.
std::uint8_t column(std::string_view kind);

// The keys that `text` mentions as "{word}:{name}" (name: letters, digits, "-", ".", ":", "_",
// without trailing ":"), made into "{prefix}{word}:{name}" and kept when `holds` says the
// project has them; in order of first mention, without repeats.
std::vector<std::string> references(std::string_view text, std::string_view word,
                                    std::string_view prefix, const Holds& holds);

// One place per node (nodes in graph order): a column's members in id order sit at the middles
// of equal bands while there are at most kFew of them, otherwise at the top 16 bits of the
// 64-bit FNV-1a hash of their id, so a node keeps its height as its column grows.
std::vector<Place> layout(const std::vector<Node>& nodes);

// The 64-bit FNV-1a hash of the bytes (the hashed heights of layout).
std::uint64_t fnv1a(std::string_view bytes);

// The two heights of layout: the middle of the r-th of n equal bands (a column of at most kFew,
// in id order), and a larger column's member's height hashed from its id.
inline std::uint16_t band_middle(std::uint64_t r, std::uint64_t n) {
  return static_cast<std::uint16_t>((kHeight + 2 * kHeight * r) / (2 * n));
}
inline std::uint16_t hashed_height(std::string_view id) { return static_cast<std::uint16_t>(fnv1a(id) >> 48); }

// The compact form the page reads: seq, at, columns, kinds, agents, few, height, nodes (arrays
// of eight: id, kind's position, label or null when the id's text after its second ":" spells
// it, column, y, seq, state or null, writer's position in agents or null), edges (from, to,
// kind), counts (every kind, in byte order). `json_text` writes it as compact JSON directly
// (the graph route's road: a large graph never becomes a tree of values); `to_json` is the
// same as a value.
std::string json_text(const Graph& graph);
// Whether the compact form carries the node's label (it sends null when the id spells it).
bool sends_label(const Node& node);
support::json::Value to_json(const Graph& graph);

}  // namespace lorimet::brain::graph
