// Where each node sits, and the compact JSON the page draws from.
#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>

#include "app/brain/graph/graph.hpp"

namespace lorimet::brain::graph {

namespace json = support::json;

namespace {

constexpr std::array<std::string_view, 7> kColumnTitles = {
    "agents", "briefings", "decisions · handoffs", "lessons", "plan", "facts", "files"};
constexpr std::array<std::string_view, 9> kKinds = {"agent",  "brief", "decision", "handoff", "lesson",
                                                    "task",   "fact",  "entry",    "file"};

std::size_t kind_index(std::string_view kind) {
  return static_cast<std::size_t>(std::ranges::find(kKinds, kind) - kKinds.begin());
}

// The label is left out when the page can rebuild it: the id's text after its second ":".
bool label_is_tail(const Node& n) {
  const auto first = n.id.find(':');
  if (first == std::string::npos) return false;
  const auto second = n.id.find(':', first + 1);
  if (second == std::string::npos) return false;
  return std::string_view(n.id).substr(second + 1) == n.label;
}

}  // namespace

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::vector<Place> layout(const std::vector<Node>& nodes) {
  std::vector<Place> places(nodes.size());
  std::array<std::vector<std::size_t>, 7> members;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto c = column(nodes[i].kind);
    places[i].column = c;
    members[c].push_back(i);
  }
  for (auto& col : members) {
    const std::uint64_t n = col.size();
    if (n > kFew) {
      for (auto i : col) places[i].y = static_cast<std::uint16_t>(fnv1a(nodes[i].id) >> 48);
      continue;
    }
    std::ranges::sort(col, [&](std::size_t a, std::size_t b) { return nodes[a].id < nodes[b].id; });
    for (std::uint64_t r = 0; r < n; ++r)
      places[col[r]].y = static_cast<std::uint16_t>((kHeight + 2 * kHeight * r) / (2 * n));
  }
  return places;
}

json::Value to_json(const Graph& graph) {
  json::Value out = json::Value::object();
  out["seq"] = graph.seq;
  out["at"] = graph.at ? json::Value(*graph.at) : json::Value(nullptr);
  out["columns"] = json::Value::array();
  for (auto t : kColumnTitles) out["columns"].push_back(t);
  out["kinds"] = json::Value::array();
  for (auto k : kKinds) out["kinds"].push_back(k);

  json::Value agents = json::Value::array();
  std::unordered_map<std::string_view, std::size_t> who_at;
  json::Value nodes = json::Value::array();
  std::array<std::uint64_t, kKinds.size()> counts{};
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    const Node& n = graph.nodes[i];
    const Place place = i < graph.places.size() ? graph.places[i] : Place{column(n.kind), 0};
    const auto kind = kind_index(n.kind);
    if (kind < counts.size()) ++counts[kind];
    json::Value who = nullptr;
    if (n.who) {
      auto [it, fresh] = who_at.try_emplace(*n.who, who_at.size());
      if (fresh) agents.push_back(*n.who);
      who = it->second;
    }
    json::Value row = json::Value::array();
    row.push_back(n.id);
    row.push_back(kind);
    row.push_back(label_is_tail(n) ? json::Value(nullptr) : json::Value(n.label));
    row.push_back(place.column);
    row.push_back(place.y);
    row.push_back(n.seq);
    row.push_back(n.state ? json::Value(*n.state) : json::Value(nullptr));
    row.push_back(std::move(who));
    nodes.push_back(std::move(row));
  }
  out["agents"] = std::move(agents);
  out["few"] = kFew;
  out["height"] = kHeight;
  out["nodes"] = std::move(nodes);

  json::Value edges = json::Value::array();
  for (const auto& e : graph.edges) edges.push_back(json::Value::array({e.from, e.to, e.kind}));
  out["edges"] = std::move(edges);

  // Every kind, in byte order of its word.
  std::map<std::string_view, std::uint64_t> by_word;
  for (std::size_t k = 0; k < kKinds.size(); ++k) by_word[kKinds[k]] = counts[k];
  json::Value count_obj = json::Value::object();
  for (const auto& [word, n] : by_word) count_obj[std::string(word)] = n;
  out["counts"] = std::move(count_obj);
  return out;
}

}  // namespace lorimet::brain::graph
