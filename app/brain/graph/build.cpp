// Building the memory graph of one project from one commit.
//
// The project's entries become nodes first, in key order, so an entry's node sits at its index
// in that list and is found by key with a binary search; the other nodes (files, briefings,
// agents) are found through a hash of their ids. Links name each end by position when the build
// knows it, by id otherwise, and become edges once every node is there.
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "app/board/task.hpp"
#include "app/brain/graph/graph.hpp"
#include "app/clients/registry/display.hpp"
#include "app/upkeep/facts.hpp"
#include "support/json_read.hpp"
#include "support/unicode.hpp"

namespace lorimet::brain::graph {

namespace json = support::json;
namespace unicode = support::unicode;
using lorimet::core::commit::EntryMap;
using lorimet::core::entry::Entry;

namespace {

// Node kinds, states and edge kinds: the words the page reads.
namespace word {
constexpr std::string_view agent = "agent", brief = "brief", decision = "decision",
                           handoff = "handoff", lesson = "lesson", task = "task", fact = "fact",
                           entry = "entry", file = "file";
constexpr std::string_view open = "open", claimed = "claimed", done = "done", stale = "stale",
                           connected = "connected", away = "away";
constexpr std::string_view wrote = "wrote", holds = "holds", source_of = "source of",
                           depends_on = "depends on", next = "next", for_ = "for", about = "about",
                           cited_by = "cited by", in = "in", served_to = "served to";
}  // namespace word

constexpr std::string_view kAgentPrefix = "agent:";
constexpr std::string_view kBriefingWho = "Lorimet";
// Above this many tasks a handoff's targets are found by task id only, not by title.
constexpr std::size_t kTitleSearchTasks = 2000;
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The families that shape a node; every other family is a fact or a plain entry.
enum class Family { Task, Handoff, Lesson, Decision, Other };

Family family_of(std::string_view f) {
  if (f == word::task) return Family::Task;
  if (f == word::handoff) return Family::Handoff;
  if (f == word::lesson) return Family::Lesson;
  if (f == word::decision) return Family::Decision;
  return Family::Other;
}

// A field of a JSON value: only when the value is an object holding that name.
const json::Value* field(const json::Value& v, const char* name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

const std::string* text_field(const json::Value& v, const char* name) {
  const auto* f = field(v, name);
  return f != nullptr && f->is_string() ? &f->get_ref<const std::string&>() : nullptr;
}

// The JSON value of a text, or null when it does not parse.
json::Value json_of(std::string_view text) {
  auto v = support::json_read::parse(text);
  return v ? std::move(*v) : json::Value(nullptr);
}

// One entry of the project that names a family.
struct Item {
  std::string_view key;  // points into the commit's map, which the view keeps alive
  const Entry* entry = nullptr;
  Family family = Family::Other;
  std::string_view tail;
  std::string text;   // the value read as UTF-8 (only for the families that read it)
  json::Value value;  // the value as JSON (only for tasks, handoff notes and lessons)
  std::optional<std::vector<std::string>> sources;
  std::string_view writer;  // display name, kept; empty when none was recorded
};

// A link between two node ids, each end given by position when the build already knows it.
struct Link {
  std::string_view from;
  std::string_view to;
  std::string_view kind;
  std::size_t from_at = kNone;
  std::size_t to_at = kNone;
};

// The words of a handoff target: runs of letters, digits, "-", "." and "_".
std::vector<std::string_view> id_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = kNone;
  while (i < text.size()) {
    const auto step = unicode::next(text.substr(i));
    const char32_t c = step.scalar.value_or(0xFFFD);
    const bool in = c == '-' || c == '.' || c == '_' || unicode::is_alphabetic(c) || unicode::is_numeric(c);
    if (in && start == kNone) start = i;
    if (!in && start != kNone) {
      words.push_back(text.substr(start, i - start));
      start = kNone;
    }
    i += step.len;
  }
  if (start != kNone) words.push_back(text.substr(start));
  return words;
}

class Builder {
 public:
  Builder(const std::vector<Item>& items, std::string_view prefix) : items_(items), prefix_(prefix) {
    nodes.reserve(items.size() + 64);
    links.reserve(items.size() + 64);
  }

  std::vector<Node> nodes;
  std::vector<Link> links;

  // Texts that outlive the build's temporaries: ids that are not store keys, display names.
  std::string_view keep(std::string text) { return *kept_.insert(std::move(text)).first; }

  // The node of the entry at `index` of the items; entries come first, in item order.
  void add_entry(std::string_view kind, std::string label, std::optional<std::string_view> state,
                 std::optional<std::string> line) {
    const Item& item = items_[nodes.size()];
    nodes.push_back(Node{std::string(item.key), kind, std::move(label), item.entry->created_seq, state,
                         item.writer.empty() ? std::nullopt : std::optional<std::string>(item.writer),
                         std::move(line)});
  }

  // Adds a node, unless one with its id is there: that one then keeps the smaller seq. The
  // position of the node with that id.
  std::size_t add(std::string_view id, std::string_view kind, std::string label, std::uint64_t seq,
                  std::optional<std::string_view> state, std::optional<std::string_view> who) {
    std::size_t at = id.starts_with(prefix_) ? entry_at(id) : kNone;
    if (at == kNone) {
      auto [it, fresh] = index_.try_emplace(id, nodes.size());
      if (fresh) {
        nodes.push_back(Node{std::string(id), kind, std::move(label), seq, state,
                             who ? std::optional<std::string>(*who) : std::nullopt, std::nullopt});
        return it->second;
      }
      at = it->second;
    }
    nodes[at].seq = std::min(nodes[at].seq, seq);
    return at;
  }

  // The position of an entry's node by its key (kNone for a key that is no entry of the graph).
  std::size_t entry_at(std::string_view key) const {
    auto it = std::ranges::lower_bound(items_, key, {}, &Item::key);
    return it != items_.end() && it->key == key ? static_cast<std::size_t>(it - items_.begin()) : kNone;
  }

  void link(std::string_view from, std::size_t to, std::string_view kind) { links.push_back({from, {}, kind, kNone, to}); }
  void link(std::size_t from, std::string_view to, std::string_view kind) { links.push_back({{}, to, kind, from}); }
  void link(std::size_t from, std::size_t to, std::string_view kind) {
    if (from != kNone && to != kNone) links.push_back({{}, {}, kind, from, to});
  }

  // Orders the nodes by column, then id; turns the links whose ends are both nodes into sorted,
  // distinct edges; places the nodes.
  void finish(Graph& g) {
    std::vector<std::pair<std::size_t, std::size_t>> ends;
    ends.reserve(links.size());
    for (const auto& l : links)
      ends.emplace_back(l.from_at != kNone ? l.from_at : position(l.from), l.to_at != kNone ? l.to_at : position(l.to));
    // An agent exists from the first entry it wrote or holds.
    for (std::size_t i = 0; i < links.size(); ++i) {
      const auto [a, b] = ends[i];
      if (a != kNone && b != kNone && (links[i].kind == word::wrote || links[i].kind == word::holds))
        nodes[a].seq = std::min(nodes[a].seq, nodes[b].seq);
    }
    // Entries arrive in key order, so most columns need no sorting.
    std::array<std::vector<std::size_t>, 7> columns;
    for (std::size_t i = 0; i < nodes.size(); ++i) columns[column(nodes[i].kind)].push_back(i);
    auto by_id = [&](std::size_t a, std::size_t b) { return nodes[a].id < nodes[b].id; };
    std::vector<std::size_t> placed(nodes.size());
    g.nodes.reserve(nodes.size());
    for (auto& members : columns) {
      if (!std::ranges::is_sorted(members, by_id)) std::ranges::sort(members, by_id);
      for (auto i : members) {
        placed[i] = g.nodes.size();
        g.nodes.push_back(std::move(nodes[i]));
      }
    }
    g.edges.reserve(links.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
      const auto [a, b] = ends[i];
      if (a != kNone && b != kNone) g.edges.push_back(Edge{placed[a], placed[b], links[i].kind});
    }
    std::ranges::sort(g.edges);
    g.edges.erase(std::unique(g.edges.begin(), g.edges.end()), g.edges.end());
    g.places = layout(g.nodes);
  }

 private:
  std::size_t position(std::string_view id) const {
    if (id.starts_with(prefix_))
      if (auto at = entry_at(id); at != kNone) return at;
    auto it = index_.find(id);
    return it == index_.end() ? kNone : it->second;
  }

  const std::vector<Item>& items_;
  std::string_view prefix_;  // every entry's key starts with it
  std::unordered_set<std::string> kept_;  // node-based: the texts never move
  std::unordered_map<std::string_view, std::size_t> index_;  // nodes that are not entries
};

struct Task {
  std::size_t at;     // its node
  std::string title;  // lower case; empty when absent
};

}  // namespace

lorimet::core::error::Result<Graph> build(const lorimet::core::db::Db& db, std::string_view branch,
                                         std::string_view ns, std::optional<std::uint64_t> at,
                                         shared::Shared& shared,
                                         const std::vector<events::Connected>& connected) {
  auto view = at ? db.at(branch, *at) : db.read(branch);
  if (!view) return std::unexpected(view.error());
  return build_in(*view, branch, ns, at, shared, connected);
}

Graph build_in(const lorimet::core::view::ReadView& view, std::string_view branch,
               std::string_view ns, std::optional<std::uint64_t> at, shared::Shared& shared,
               const std::vector<events::Connected>& connected) {
  Graph g;
  g.at = at;
  g.seq = view.seq();
  const bool now = !at.has_value();
  const EntryMap& entries = view.entries();
  const std::string prefix = std::string(ns) + ":";

  std::set<std::string, std::less<>> stale;
  for (auto& k : shared.sidecar.stale_facts(ns)) stale.insert(std::move(k));

  // Display names by the `lorimet.by` text they come from; kept for the build's length.
  std::unordered_set<std::string> names;
  std::unordered_map<std::string_view, std::string_view> display_of;

  // The project's entries that name a family, in key order. Entries without a family have no
  // node and make no link.
  std::vector<Item> items;
  for (auto it = entries.lower_bound(prefix); it != entries.end() && it.key().starts_with(prefix); ++it) {
    const std::string_view key = it.key();
    const std::string_view rest = key.substr(prefix.size());
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) continue;
    Item item;
    item.key = key;
    item.entry = it.value().get();
    item.family = family_of(rest.substr(0, colon));
    item.tail = rest.substr(colon + 1);
    if (item.family != Family::Other) item.text = unicode::lossy_utf8(item.entry->value.view());
    if (item.family != Family::Decision && item.family != Family::Other) item.value = json_of(item.text);
    item.sources = facts::sources_of(item.entry->meta);
    if (auto by = item.entry->meta.find(lorimet::core::entry::kWriterMetaKey); by != item.entry->meta.end()) {
      auto [d, fresh] = display_of.try_emplace(by->second);
      if (fresh) d->second = *names.insert(clients::display_for_writer(by->second)).first;
      item.writer = d->second;
    }
    items.push_back(std::move(item));
  }

  Builder b(items, prefix);
  // Agents by display name: their id and the seq the agents table gives them.
  struct Agent {
    std::string_view id;
    std::optional<std::uint64_t> seq;
  };
  std::unordered_map<std::string_view, Agent> agents;  // keys: kept or connected names
  auto agent = [&](std::string_view display) -> Agent& {
    auto [a, fresh] = agents.try_emplace(display);
    if (fresh) a->second.id = b.keep(std::string(kAgentPrefix) + std::string(display));
    return a->second;
  };

  // The tasks, for dependencies and handoff targets: lower-case id to node (of two ids equal in
  // lower case, the later key wins), and lower-case titles in key order.
  std::vector<Task> tasks;
  std::unordered_map<std::string, std::size_t> task_by_id;

  // First pass: one node per entry, the agents that wrote them and the leases held.
  for (std::size_t n = 0; n < items.size(); ++n) {
    const auto& item = items[n];
    std::string_view kind = word::entry;
    std::string text;
    std::optional<std::string> line;  // the whole first line, when the label is cut from it
    std::optional<std::string_view> state;
    std::optional<board::Holding> holding;
    switch (item.family) {
      case Family::Task: {
        kind = word::task;
        const auto* title = text_field(item.value, "title");
        text = label(title ? std::string_view(*title) : item.tail, &line);
        tasks.push_back({n, title ? unicode::to_lower(*title) : std::string()});
        task_by_id.insert_or_assign(unicode::to_lower(item.tail), n);
        if (now) holding = shared.board.holder(item.key);
        const auto* status = text_field(item.value, "status");
        state = status && *status == "done" ? word::done : holding ? word::claimed : word::open;
        break;
      }
      case Family::Handoff: {
        kind = word::handoff;
        const auto digits = item.tail.find_first_not_of('0');
        text = "handoff " + std::string(digits == std::string_view::npos ? std::string_view() : item.tail.substr(digits));
        break;
      }
      case Family::Lesson: {
        kind = word::lesson;
        const auto* lesson = text_field(item.value, "lesson");
        text = label(lesson ? std::string_view(*lesson) : std::string_view(item.text), &line);
        break;
      }
      case Family::Decision:
      case Family::Other:
        kind = item.family == Family::Decision ? word::decision : item.sources ? word::fact : word::entry;
        text = label(item.tail, &line);
        if (kind == word::fact && stale.contains(item.key)) state = word::stale;
        break;
    }
    b.add_entry(kind, std::move(text), state, std::move(line));
    const std::uint64_t seq = item.entry->created_seq;
    if (holding) {
      // The holder becomes no agent by holding: the edge stays only if it is one anyway.
      const std::string_view name = *names.insert(clients::display_for_writer(holding->holder)).first;
      b.link(agent(name).id, n, word::holds);
    }
    if (!item.writer.empty()) {
      auto& a = agent(item.writer);
      a.seq = std::min(a.seq.value_or(seq), seq);
      b.link(a.id, n, word::wrote);
    }
  }

  // Second pass: files, and the links entries make by what their values say.
  const bool titles = !tasks.empty() && tasks.size() <= kTitleSearchTasks;
  const auto entry_holds = [&](std::string_view key) { return b.entry_at(key) != kNone; };
  for (std::size_t n = 0; n < items.size(); ++n) {
    const auto& item = items[n];
    if (item.sources) {
      for (const auto& path : *item.sources) {
        const auto file = b.add(b.keep("file:" + path), word::file, path, item.entry->created_seq,
                                std::nullopt, std::nullopt);
        b.link(file, n, word::source_of);
      }
    }
    switch (item.family) {
      case Family::Task:
        if (const auto* deps = field(item.value, "depends_on"); deps && deps->is_array())
          for (const auto& d : *deps)
            if (d.is_string()) b.link(b.entry_at(board::task_key(ns, d.get_ref<const std::string&>())), n, word::depends_on);
        break;
      case Family::Handoff:
        if (const auto* next = field(item.value, "next"); next && next->is_array()) {
          for (const auto& target : *next) {
            if (!target.is_string()) continue;
            const std::string lower = unicode::to_lower(target.get_ref<const std::string&>());
            for (auto w : id_words(lower))
              if (auto t = task_by_id.find(std::string(w)); t != task_by_id.end()) b.link(n, t->second, word::next);
            if (titles)
              for (const auto& t : tasks)
                if (!t.title.empty() && lower.find(t.title) != std::string::npos) b.link(n, t.at, word::next);
          }
        }
        if (const auto* task = text_field(item.value, "task")) b.link(n, b.entry_at(board::task_key(ns, *task)), word::for_);
        break;
      case Family::Lesson:
        for (const auto& k : references(item.text, word::decision, prefix, entry_holds))
          b.link(n, b.entry_at(k), word::about);
        break;
      case Family::Decision: {
        std::string text = item.text;
        text += ' ';
        bool first = true;
        for (const auto& [name, v] : item.entry->meta) {
          if (!first) text += ' ';
          text += v;
          first = false;
        }
        for (const auto& k : references(text, word::fact, prefix, entry_holds))
          b.link(b.entry_at(k), n, word::cited_by);
        break;
      }
      case Family::Other:
        break;
    }
  }

  // Briefings served on this branch (up to `at`).
  for (const auto& brief : shared.sidecar.briefings(ns)) {
    if (brief.branch != branch || (at && brief.seq > *at)) continue;
    const std::string_view recipient = *names.insert(clients::display_for_writer(brief.to)).first;
    auto& a = agent(recipient);
    if (!a.seq) a.seq = brief.seq;
    const auto node = b.add(b.keep(fmt::format("brief:{:012}", brief.order)), word::brief,
                            fmt::format("briefing · {} B · to {}", brief.bytes, recipient), brief.seq,
                            std::nullopt, kBriefingWho);
    for (const auto& k : brief.keys) b.link(b.entry_at(k), node, word::in);
    b.link(node, a.id, word::served_to);
  }

  // Agents: writers, recipients and, for the branch now, every connected client.
  std::unordered_set<std::string_view> here;
  if (now) {
    for (const auto& c : connected) {
      auto& a = agent(c.client);
      if (!a.seq) a.seq = 0;
      here.insert(a.id);
    }
  }
  std::map<std::string_view, std::uint64_t> table;  // agent id -> seq, ascending by id
  for (const auto& [name, a] : agents)
    if (a.seq) table.emplace(a.id, *a.seq);
  for (const auto& [id, seq] : table) {
    std::string_view name = id;
    while (name.starts_with(kAgentPrefix)) name.remove_prefix(kAgentPrefix.size());
    b.add(id, word::agent, std::string(name), seq, here.contains(id) ? word::connected : word::away, std::nullopt);
  }

  b.finish(g);
  return g;
}

}  // namespace lorimet::brain::graph
