// Building the memory graph of one project from one commit.
#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "app/board/task.hpp"
#include "app/brain/graph/graph.hpp"
#include "app/clients/table/display.hpp"
#include "app/upkeep/facts.hpp"
#include "support/json_read.hpp"
#include "support/unicode.hpp"

namespace lorimet::brain::graph {

namespace json = support::json;
namespace unicode = support::unicode;
using lorimet_core::commit::EntryMap;
using lorimet_core::entry::Entry;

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

// What both passes need of one entry of the project.
struct Item {
  std::string_view key;  // points into the commit's map, which the view keeps alive
  const Entry* entry = nullptr;
  std::string_view family;
  std::string_view tail;
  std::string text;    // the value read as UTF-8 (only for the families that read it)
  json::Value value;   // the value as JSON (only for task, handoff and lesson)
  std::optional<std::vector<std::string>> sources;
  std::optional<std::string_view> writer;  // display name, interned
};

struct Link {
  std::string_view from;
  std::string_view to;
  std::string_view kind;
};

class Builder {
 public:
  std::vector<Node> nodes;
  std::vector<Link> links;

  // Texts that outlive the build's temporaries: ids that are not store keys, display names.
  std::string_view keep(std::string text) {
    auto [it, fresh] = kept_.insert(std::move(text));
    return *it;
  }

  // Adds a node, unless one with its id is there: that one then keeps the smaller seq.
  void add(std::string_view id, std::string_view kind, std::string label, std::uint64_t seq,
           std::optional<std::string_view> state, std::optional<std::string_view> who) {
    auto [it, fresh] = index_.try_emplace(id, nodes.size());
    if (!fresh) {
      auto& present = nodes[it->second];
      present.seq = std::min(present.seq, seq);
      return;
    }
    nodes.push_back(Node{std::string(id), kind, std::move(label), seq, state,
                         who ? std::optional<std::string>(*who) : std::nullopt});
  }

  void link(std::string_view from, std::string_view to, std::string_view kind) {
    links.push_back({from, to, kind});
  }

  std::optional<std::size_t> position(std::string_view id) const {
    auto it = index_.find(id);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }

  // Orders the nodes by column, then id; turns the links whose ends are both nodes into sorted,
  // distinct edges.
  void finish(Graph& g) {
    for (const auto& l : links) {
      if (l.kind != word::wrote && l.kind != word::holds) continue;
      auto a = position(l.from), b = position(l.to);
      if (a && b) nodes[*a].seq = std::min(nodes[*a].seq, nodes[*b].seq);
    }
    std::vector<std::size_t> order(nodes.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
      const auto ca = column(nodes[a].kind), cb = column(nodes[b].kind);
      return ca != cb ? ca < cb : nodes[a].id < nodes[b].id;
    });
    std::vector<std::size_t> placed(nodes.size());
    g.nodes.reserve(nodes.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      placed[order[i]] = i;
      g.nodes.push_back(std::move(nodes[order[i]]));
    }
    g.edges.reserve(links.size());
    for (const auto& l : links) {
      auto a = position(l.from), b = position(l.to);
      if (a && b) g.edges.push_back(Edge{placed[*a], placed[*b], l.kind});
    }
    std::ranges::sort(g.edges);
    g.edges.erase(std::unique(g.edges.begin(), g.edges.end()), g.edges.end());
    g.places = layout(g.nodes);
  }

 private:
  std::unordered_set<std::string> kept_;  // node-based: the texts never move
  std::unordered_map<std::string_view, std::size_t> index_;
};

// The words of a handoff target: runs of letters, digits, "-", "." and "_".
std::vector<std::string_view> id_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    const auto step = unicode::next(text.substr(i));
    const char32_t c = step.scalar.value_or(0xFFFD);
    const bool in = c == '-' || c == '.' || c == '_' || unicode::is_alphabetic(c) || unicode::is_numeric(c);
    if (in && start == std::string_view::npos) start = i;
    if (!in && start != std::string_view::npos) {
      words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    }
    i += step.len;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

struct Task {
  std::string_view key;
  std::string title;  // lower case; empty when absent
};

}  // namespace

lorimet_core::error::Result<Graph> build(const lorimet_core::db::Db& db, std::string_view branch,
                                         std::string_view ns, std::optional<std::uint64_t> at,
                                         shared::Shared& shared,
                                         const std::vector<events::Connected>& connected) {
  auto view = at ? db.at(branch, *at) : db.read(branch);
  if (!view) return std::unexpected(view.error());
  Graph g;
  g.at = at;
  g.seq = view->seq();
  const bool now = !at.has_value();
  const EntryMap& entries = view->entries();
  const std::string prefix = std::string(ns) + ":";
  const std::string task_prefix = board::task_key(ns, "");

  // The project's key set, as the commit's own map answers it; `stored` gives the map's copy
  // of a key, which lives as long as the view.
  auto stored = [&](std::string_view key) -> std::optional<std::string_view> {
    if (!key.starts_with(prefix)) return std::nullopt;
    auto it = entries.lower_bound(key);
    if (it == entries.end() || it.key() != key) return std::nullopt;
    return std::string_view(it.key());
  };
  const Holds holds = [&](std::string_view key) { return stored(key).has_value(); };

  std::set<std::string, std::less<>> stale;
  for (auto& k : shared.sidecar.stale_facts(ns)) stale.insert(std::move(k));

  Builder b;
  // Display names by the `lorimet.by` text they come from, and agent ids by display name.
  std::unordered_map<std::string_view, std::string_view> display_of;
  std::unordered_map<std::string_view, std::string_view> agent_of;
  // `display` must outlive the build (a kept text, or a connected client's name).
  auto agent_id = [&](std::string_view display) {
    auto [a, fresh] = agent_of.try_emplace(display);
    if (fresh) a->second = b.keep(std::string(kAgentPrefix) + std::string(display));
    return a->second;
  };
  std::map<std::string_view, std::uint64_t> agents;  // agent id -> seq, ascending by id

  // The project's entries that name a family, in key order.
  std::vector<Item> items;
  std::vector<Task> tasks;
  std::unordered_map<std::string, std::string_view> task_by_id;  // lower-case id -> key
  for (auto it = entries.lower_bound(prefix); it != entries.end() && it.key().starts_with(prefix); ++it) {
    const std::string_view key = it.key();
    const std::string_view rest = key.substr(prefix.size());
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) continue;
    Item item;
    item.key = key;
    item.entry = it.value().get();
    item.family = rest.substr(0, colon);
    item.tail = rest.substr(colon + 1);
    const auto& f = item.family;
    if (f == word::task || f == word::handoff || f == word::lesson || f == word::decision)
      item.text = unicode::lossy_utf8(item.entry->value.view());
    if (f == word::task || f == word::handoff || f == word::lesson) item.value = json_of(item.text);
    item.sources = facts::sources_of(item.entry->meta);
    if (auto by = item.entry->meta.find(lorimet_core::entry::kWriterMetaKey); by != item.entry->meta.end()) {
      auto [d, fresh] = display_of.try_emplace(by->second);
      if (fresh) d->second = b.keep(clients::display_for_writer(by->second));
      item.writer = d->second;
    }
    if (f == word::task) {
      const auto* title = text_field(item.value, "title");
      tasks.push_back({key, title ? unicode::to_lower(*title) : std::string()});
      task_by_id.insert_or_assign(unicode::to_lower(item.tail), key);
    }
    items.push_back(std::move(item));
  }

  // First pass: one node per entry, the agents that wrote them and the leases held.
  for (const auto& item : items) {
    const auto& f = item.family;
    std::string_view kind = word::entry;
    std::string text;
    std::optional<std::string_view> state;
    const std::uint64_t seq = item.entry->created_seq;
    if (f == word::task) {
      kind = word::task;
      const auto* title = text_field(item.value, "title");
      text = label(title ? std::string_view(*title) : item.tail);
      const auto* status = text_field(item.value, "status");
      std::optional<board::Holding> holding;
      if (now) holding = shared.board.holder(item.key);
      if (holding) b.link(agent_id(b.keep(clients::display_for_writer(holding->holder))), item.key, word::holds);
      state = status && *status == "done" ? word::done : holding ? word::claimed : word::open;
    } else if (f == word::handoff) {
      kind = word::handoff;
      const auto zeros = item.tail.find_first_not_of('0');
      text = "handoff " + std::string(zeros == std::string_view::npos ? std::string_view() : item.tail.substr(zeros));
    } else if (f == word::lesson) {
      kind = word::lesson;
      const auto* lesson = text_field(item.value, "lesson");
      text = label(lesson ? std::string_view(*lesson) : std::string_view(item.text));
    } else {
      kind = f == word::decision ? word::decision : item.sources ? word::fact : word::entry;
      text = label(item.tail);
      if (kind == word::fact && stale.contains(item.key)) state = word::stale;
    }
    if (item.writer) {
      const auto id = agent_id(*item.writer);
      auto [a, fresh] = agents.try_emplace(id, seq);
      if (!fresh) a->second = std::min(a->second, seq);
      b.link(id, item.key, word::wrote);
    }
    b.add(item.key, kind, std::move(text), seq, state, item.writer);
  }

  // Second pass: files, and the links entries make by what their values say.
  const bool titles = !tasks.empty() && tasks.size() <= kTitleSearchTasks;
  for (const auto& item : items) {
    const std::uint64_t seq = item.entry->created_seq;
    if (item.sources) {
      for (const auto& path : *item.sources) {
        const auto id = b.keep("file:" + path);
        b.add(id, word::file, path, seq, std::nullopt, std::nullopt);
        b.link(id, item.key, word::source_of);
      }
    }
    const auto& f = item.family;
    if (f == word::task) {
      if (const auto* deps = field(item.value, "depends_on"); deps && deps->is_array()) {
        for (const auto& d : *deps) {
          if (!d.is_string()) continue;
          if (auto dep = stored(board::task_key(ns, d.get_ref<const std::string&>())))
            b.link(*dep, item.key, word::depends_on);
        }
      }
    } else if (f == word::handoff) {
      if (const auto* next = field(item.value, "next"); next && next->is_array()) {
        for (const auto& n : *next) {
          if (!n.is_string()) continue;
          const std::string target = unicode::to_lower(n.get_ref<const std::string&>());
          for (auto w : id_words(target))
            if (auto t = task_by_id.find(std::string(w)); t != task_by_id.end())
              b.link(item.key, t->second, word::next);
          if (!titles) continue;
          for (const auto& t : tasks)
            if (!t.title.empty() && target.find(t.title) != std::string::npos)
              b.link(item.key, t.key, word::next);
        }
      }
      if (const auto* task = text_field(item.value, "task"))
        if (auto t = stored(board::task_key(ns, *task))) b.link(item.key, *t, word::for_);
    } else if (f == word::lesson) {
      for (const auto& k : references(item.text, word::decision, prefix, holds))
        b.link(item.key, *stored(k), word::about);
    } else if (f == word::decision) {
      std::string text = item.text;
      text += ' ';
      bool first = true;
      for (const auto& [name, v] : item.entry->meta) {
        if (!first) text += ' ';
        text += v;
        first = false;
      }
      for (const auto& k : references(text, word::fact, prefix, holds))
        b.link(*stored(k), item.key, word::cited_by);
    }
  }

  // Briefings served on this branch (up to `at`).
  for (const auto& brief : shared.sidecar.briefings(ns)) {
    if (brief.branch != branch || (at && brief.seq > *at)) continue;
    const auto id = b.keep(fmt::format("brief:{:012}", brief.order));
    const auto recipient = b.keep(clients::display_for_writer(brief.to));
    const auto agent = agent_id(recipient);
    agents.try_emplace(agent, brief.seq);
    b.add(id, word::brief, fmt::format("briefing · {} B · to {}", brief.bytes, recipient), brief.seq,
          std::nullopt, kBriefingWho);
    for (const auto& k : brief.keys)
      if (auto key = stored(k)) b.link(*key, id, word::in);
    b.link(id, agent, word::served_to);
  }

  // Agents: writers, recipients and, for the branch now, every connected client.
  std::unordered_set<std::string_view> here;
  if (now) {
    for (const auto& c : connected) {
      const auto id = agent_id(c.client);
      agents.try_emplace(id, 0);
      here.insert(id);
    }
  }
  for (const auto& [id, seq] : agents) {
    std::string_view name = id;
    while (name.starts_with(kAgentPrefix)) name.remove_prefix(kAgentPrefix.size());
    b.add(id, word::agent, std::string(name), seq, here.contains(id) ? word::connected : word::away,
          std::nullopt);
  }

  b.finish(g);
  return g;
}

}  // namespace lorimet::brain::graph
