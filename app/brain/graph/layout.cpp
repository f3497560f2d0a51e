// Where each node sits, and the compact JSON the page draws from.
#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "app/brain/graph/fetch.hpp"
#include "app/brain/graph/graph.hpp"
#include "support/json_read.hpp"

namespace lorimet::brain::graph {

namespace json = support::json;

namespace {

// Headings indexed by the number column() returns, 0 (agents) to 6 (files), and sent as "columns"
// in this order.
constexpr std::array<std::string_view, 7> kColumnTitles = {
    "agents", "briefings", "decisions · handoffs", "lessons", "plan", "facts", "files"};
// A node's kind is sent as its index in this list, and "kinds" sends the list itself so the page
// can map each index back to its word.
constexpr std::array<std::string_view, 9> kKinds = {"agent",  "brief", "decision", "handoff", "lesson",
                                                    "task",   "fact",  "entry",    "file"};

std::size_t kind_index(std::string_view kind) {
  // An unknown kind gives kKinds.size(), which is 9.
  return static_cast<std::size_t>(std::ranges::find(kKinds, kind) - kKinds.begin());
}

}  // namespace

// The label is left out when the page can rebuild it: the id's text after its second ":".
bool sends_label(const Node& n) {
  // For id "p:fact:x" with label "x", the text after the second ":" is "x", which equals the
  // label, so no label is sent. An id with fewer than two ":" always sends its label.
  const auto first = n.id.find(':');
  if (first == std::string::npos) return true;
  const auto second = n.id.find(':', first + 1);
  if (second == std::string::npos) return true;
  return std::string_view(n.id).substr(second + 1) != n.label;
}

// Xors each byte into the state and then multiplies, wrapping modulo 2^64; an empty input returns
// the starting value unchanged.
std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// places[i] belongs to nodes[i]. A column with more than kFew nodes places each one by
// hashed_height of its own id alone. A smaller column sorts its nodes by id and gives rank r of n
// the height band_middle(r, n).
std::vector<Place> layout(const std::vector<Node>& nodes) {
  std::vector<Place> places(nodes.size());
  // column() returns 0 to 6, so every node falls into one of these seven lists.
  std::array<std::vector<std::size_t>, 7> members;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto c = column(nodes[i].kind);
    places[i].column = c;
    members[c].push_back(i);
  }
  for (auto& col : members) {
    const std::uint64_t n = col.size();
    if (n > kFew) {
      for (auto i : col) places[i].y = hashed_height(nodes[i].id);
      continue;
    }
    // Sorting by id makes the heights independent of the order in which the nodes arrive.
    std::ranges::sort(col, [&](std::size_t a, std::size_t b) { return nodes[a].id < nodes[b].id; });
    for (std::uint64_t r = 0; r < n; ++r)
      places[col[r]].y = band_middle(r, n);
  }
  return places;
}

namespace {
void append_uint(std::string& out, std::uint64_t n) {
  // 24 bytes hold the 20 digits of the largest 64-bit value; to_chars writes no terminator, so
  // only [digits, end) is appended.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}
}  // namespace

// Writes the graph's JSON directly as text, in this order: seq, at, columns, kinds, agents, few,
// height, nodes, edges, counts. Each node is written as [id, kind index, label or null, column, y,
// seq, state or null, writer index or null].
std::string json_text(const Graph& graph) {
  std::string out;
  // The size is a guess: 64 bytes plus 72 per node and 20 per edge, so 1000 nodes and 3000 edges
  // ask for 132064.
  reserve_large(out, 64 + graph.nodes.size() * 72 + graph.edges.size() * 20);
  auto list = [&out](const auto& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ',';
      json::append_string(out, items[i]);
    }
    out += ']';
  };
  fmt::format_to(std::back_inserter(out), R"({{"seq":{},"at":)", graph.seq);
  if (graph.at)
    fmt::format_to(std::back_inserter(out), "{}", *graph.at);
  else
    out += "null";
  out += R"(,"columns":)";
  list(kColumnTitles);
  out += R"(,"kinds":)";
  list(kKinds);

  // Writers by first appearance; each node names its writer by position.
  std::vector<std::string_view> agents;
  // Writers are numbered in order of first appearance: writers b, a, b give agents ["b","a"] and
  // indices 0, 1, 0. The keys are views into graph.nodes, which outlives this loop.
  std::unordered_map<std::string_view, std::size_t> who_at;
  // Nodes with no writer keep 0 here but are written as null, because n.who is checked again when
  // writing.
  std::vector<std::size_t> who_of(graph.nodes.size(), 0);
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    const auto& who = graph.nodes[i].who;
    if (!who) continue;
    auto [it, fresh] = who_at.try_emplace(*who, agents.size());
    if (fresh) agents.push_back(*who);
    who_of[i] = it->second;
  }
  out += R"(,"agents":)";
  list(agents);
  fmt::format_to(std::back_inserter(out), R"(,"few":{},"height":{},"nodes":[)", kFew, kHeight);
  std::array<std::uint64_t, kKinds.size()> counts{};
  // Ids and labels too long to sit inside their node lie elsewhere: asked for a few nodes ahead.
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    // The bound keeps i + kAhead inside nodes; the last eight nodes get no look-ahead.
    if (i + kAhead < graph.nodes.size()) {
      fetch(graph.nodes[i + kAhead].id.data());
      fetch(graph.nodes[i + kAhead].label.data());
    }
    const Node& n = graph.nodes[i];
    // places may be shorter than nodes; a node without a place falls back to its kind's column at
    // height 0.
    const Place place = i < graph.places.size() ? graph.places[i] : Place{column(n.kind), 0};
    const auto kind = kind_index(n.kind);
    // An unknown kind (index 9) is still written as its number but is counted nowhere.
    if (kind < counts.size()) ++counts[kind];
    if (i) out += ',';
    out += '[';
    json::append_string(out, n.id);
    out += ',';
    append_uint(out, kind);
    out += ',';
    if (sends_label(n))
      json::append_string(out, n.label);
    else
      out += "null";
    // Column, height and seq are all written as unsigned decimals, each after a comma.
    for (std::uint64_t v : {std::uint64_t{place.column}, std::uint64_t{place.y}, n.seq}) {
      out += ',';
      append_uint(out, v);
    }
    out += ',';
    if (n.state)
      json::append_string(out, *n.state);
    else
      out += "null";
    out += ',';
    if (n.who)
      append_uint(out, who_of[i]);
    else
      out += "null";
    out += ']';
  }
  out += R"(],"edges":[)";
  for (std::size_t i = 0; i < graph.edges.size(); ++i) {
    const auto& e = graph.edges[i];
    out += i ? ",[" : "[";
    append_uint(out, e.from);
    out += ',';
    append_uint(out, e.to);
    out += ',';
    json::append_string(out, e.kind);
    out += ']';
  }
  // Every kind, in byte order of its word.
  std::map<std::string_view, std::uint64_t> by_word;
  // std::map sorts the words by bytes, giving agent, brief, decision, entry, fact, file, handoff,
  // lesson, task; kinds with a count of zero are still listed.
  for (std::size_t k = 0; k < kKinds.size(); ++k) by_word[kKinds[k]] = counts[k];
  out += R"(],"counts":{)";
  bool first = true;
  for (const auto& [word, n] : by_word) {
    if (!first) out += ',';
    first = false;
    json::append_string(out, word);
    fmt::format_to(std::back_inserter(out), ":{}", n);
  }
  // Closes counts and then the outer object.
  out += "}}";
  return out;
}

json::Value to_json(const Graph& graph) {
  // The text is the one definition of the form; reading it back cannot fail.
  auto value = support::json_read::parse(json_text(graph));
  // If the text somehow fails to parse, the answer is a JSON null rather than an error.
  return value ? std::move(*value) : json::Value(nullptr);
}

}  // namespace lorimet::brain::graph
