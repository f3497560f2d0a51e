// Building the memory graph of one project from one commit.
//
// The project's entries become nodes first, in key order, so an entry's node sits at its index
// in that list; the other nodes (files, briefings, agents) come after them. Both are found by id
// through hashes. Links name each end by position when the build knows it, by id otherwise, and
// become edges once every node is there.
//
// The store's entries lie scattered in memory: at 10^5 entries each one first read costs cache
// misses that dominate the build. So the project's entries are found first without being read,
// then each entry is read once, its memory asked for a few entries ahead (fetch.hpp) so that the
// misses overlap, its node made while it is at hand, and what later passes need of it (its seq,
// its key's hash) is kept in the item. What a node's order and place depend on (its seq, column
// and hashed height) is kept beside it in small lists, so ordering and placing never walk the
// large nodes; the nodes reach their order by moving within the one list they were made in.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <map>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "app/board/task.hpp"
#include "app/brain/graph/fetch.hpp"
#include "app/brain/graph/graph.hpp"
#include "app/registry/display.hpp"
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
// The edge kinds in byte order, the order edges of the same ends sort in.
constexpr std::array<std::string_view, 10> edges = {about,      cited_by, depends_on, for_, holds,
                                                    in,         next,     served_to,  source_of, wrote};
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

// One entry of the project that names a family: what every pass needs of it. Small, as the
// builder's index and the later passes walk them all.
struct Item {
  std::string_view key;  // points into the commit's map, which the view keeps alive
  std::size_t hash = 0;  // of the key
  std::uint64_t seq = 0;  // the entry's created_seq
  Family family = Family::Other;
};

// What the first two passes read of an entry, kept beside its item until the second pass is
// done, then freed: its parts one entry at a time while they are in the cache, the list before
// the graph is finished, so the finishing lists can take its memory.
struct Read {
  std::string_view tail;
  std::string_view writer;  // display name, kept; empty when none was recorded
  // The value read as UTF-8 (only for the families that read it): where it lies in the store
  // when it is valid UTF-8, else `owned`; a decision's is followed by its metadata values, as
  // its mentions are read from both.
  std::string_view lies;
  std::string owned;
  bool owns = false;
  json::Value value;  // the value as JSON (only for tasks, handoff notes and lessons)
  std::optional<std::vector<std::string>> sources;

  std::string_view text() const { return owns ? std::string_view(owned) : lies; }
  void own() {
    if (owns) return;
    owned.assign(lies);
    owns = true;
  }
  void free() {
    owned = std::string();
    owns = false;
    lies = {};
    value = json::Value();
    sources.reset();
  }
};

// A link between two nodes: each end a node's position, or (when `named` says so) a position in
// the builder's list of ids linked by id; the kind by its place in word::edges. Small, as there
// are about two for every entry.
struct Link {
  std::size_t from = 0;
  std::size_t to = 0;
  std::uint8_t kind = 0;
  std::uint8_t named = 0;  // kFromNamed | kToNamed
};
constexpr std::uint8_t kFromNamed = 1, kToNamed = 2;

// The place of an edge kind in word::edges.
std::uint8_t kind_rank(std::string_view kind) {
  for (std::size_t r = 0; r < word::edges.size(); ++r)
    if (kind.data() == word::edges[r].data() || kind == word::edges[r]) return static_cast<std::uint8_t>(r);
  std::abort();  // every link is made with one of the words above
}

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

// Sorts numbers below 2^bits. A long list goes through a radix sort, least significant digit
// first: the edges at 10^5 entries, about 2·10^5 numbers of under 40 bits, sort in four
// sequential passes where std::sort takes several times as long on its comparisons. A digit
// every number shares costs no pass.
void sort_numbers(std::vector<std::uint64_t>& v, unsigned bits) {
  constexpr unsigned kDigit = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kDigit;
  if (v.size() < 4 * kBuckets) {
    std::ranges::sort(v);
    return;
  }
  const unsigned passes = (bits + kDigit - 1) / kDigit;
  std::vector<std::size_t> counts(passes * kBuckets);
  for (const auto x : v)
    for (unsigned d = 0; d < passes; ++d) ++counts[d * kBuckets + ((x >> (d * kDigit)) & (kBuckets - 1))];
  std::vector<std::uint64_t> other;
  large_list(other, v.size());
  for (unsigned d = 0; d < passes; ++d) {
    const std::span<std::size_t> count(counts.data() + d * kBuckets, kBuckets);
    const unsigned shift = d * kDigit;
    if (count[(v.front() >> shift) & (kBuckets - 1)] == v.size()) continue;
    std::size_t sum = 0;
    for (auto& c : count) sum += std::exchange(c, sum);
    for (const auto x : v) other[count[(x >> shift) & (kBuckets - 1)]++] = x;
    v.swap(other);
  }
}

class Builder {
 public:
  // `items` grows while the entries' nodes are added; index_entries() once it is whole.
  Builder(const std::vector<Item>& items, std::string_view prefix) : items_(items), prefix_(prefix) {}

  // Room for this many nodes and links in all. A list that outgrows its room moves to one
  // twice as large: at 10^5 entries, 38 MB of nodes where 19 would do.
  void reserve(std::size_t node_count, std::size_t link_count) {
    reserve_large(nodes, node_count);
    seq_.reserve(node_count);
    column_.reserve(node_count);
    height_.reserve(node_count);
    reserve_large(links, link_count);
    // The links to entries by key, and their keys (rarely longer than this on average).
    constexpr std::size_t kKeyBytes = 32;
    reserve_large(asked_, link_count);
    reserve_large(asked_keys_, link_count * kKeyBytes);
  }

  std::vector<Node> nodes;
  std::vector<Link> links;

  // Texts that outlive the build's temporaries: ids that are not store keys, display names.
  std::string_view keep(std::string text) { return *kept_.insert(std::move(text)).first; }

  // The node of the entry at `index` of the items; entries come first, in item order.
  void add_entry(std::string_view kind, std::string label, std::optional<std::string_view> state,
                 std::optional<std::string> line, std::string_view writer) {
    const Item& item = items_[nodes.size()];
    nodes.push_back(Node{std::string(item.key), kind, std::move(label), item.seq, state,
                         writer.empty() ? std::nullopt : std::optional<std::string>(writer),
                         std::move(line)});
    noted(item.key, kind, item.seq);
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
        noted(id, kind, seq);
        return it->second;
      }
      at = it->second;
    }
    seq_[at] = std::min(seq_[at], seq);
    return at;
  }

  // Makes the table entry_at reads: open addressing over the items' key hashes, at most half
  // full, each slot an item's position plus one (0: empty). A binary search over the keys would
  // compare against keys scattered through the store, a cache miss at each step.
  void index_entries() {
    std::size_t size = 16;
    while (size < 2 * items_.size()) size *= 2;
    large_list(slots_, size);
    const std::size_t mask = size - 1;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      std::size_t s = items_[i].hash & mask;
      while (slots_[s] != 0) s = (s + 1) & mask;
      slots_[s] = i + 1;
    }
  }

  // The position of an entry's node by its key (kNone for a key that is no entry of the graph).
  std::size_t entry_at(std::string_view key) const { return entry_at(key, std::hash<std::string_view>{}(key)); }
  std::size_t entry_at(std::string_view key, std::size_t h) const {
    if (slots_.empty()) return kNone;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = h & mask; slots_[s] != 0; s = (s + 1) & mask) {
      const Item& item = items_[slots_[s] - 1];
      if (item.hash == h && item.key == key) return slots_[s] - 1;
    }
    return kNone;
  }

  // A link between node `n` and the entry of `key`, if there is one (`entry_first`: the entry is
  // its from end). Made by resolve_links(): each lookup misses the cache about three times (the
  // slot, the item, the key's text in the store), so they are all asked for first and then
  // looked up with the memory of the lookups a few places ahead already asked for. The order
  // links are made in is not seen: edges are sorted.
  void link_entry(std::string_view key, std::size_t n, std::string_view kind, bool entry_first) {
    asked_.push_back(Asked{std::hash<std::string_view>{}(key), n, asked_keys_.size(), key.size(), kind_rank(kind),
                           entry_first});
    asked_keys_.append(key);
  }

  void resolve_links() {
    if (slots_.empty()) return;
    const std::size_t mask = slots_.size() - 1, count = asked_.size();
    constexpr std::size_t kAhead = 4;  // lookups between the steps of asking for memory
    const auto slot_of = [&](std::size_t j) { return slots_[asked_[j].hash & mask]; };
    for (std::size_t j = 0; j < count; ++j) {
      if (j + 3 * kAhead < count) fetch(&slots_[asked_[j + 3 * kAhead].hash & mask]);
      if (j + 2 * kAhead < count)
        if (const std::size_t s = slot_of(j + 2 * kAhead); s != 0) fetch(&items_[s - 1]);
      if (j + kAhead < count)
        if (const std::size_t s = slot_of(j + kAhead); s != 0) fetch(items_[s - 1].key.data());
      const Asked& a = asked_[j];
      const std::size_t at = entry_at(std::string_view(asked_keys_).substr(a.key_at, a.key_size), a.hash);
      if (at != kNone) links.push_back({a.entry_first ? at : a.n, a.entry_first ? a.n : at, a.kind, 0});
    }
    asked_ = std::vector<Asked>();
    asked_keys_ = std::string();
  }

  void link(std::string_view from, std::size_t to, std::string_view kind) {
    links.push_back({named(from), to, kind_rank(kind), kFromNamed});
  }
  void link(std::size_t from, std::string_view to, std::string_view kind) {
    links.push_back({from, named(to), kind_rank(kind), kToNamed});
  }
  void link(std::size_t from, std::size_t to, std::string_view kind) {
    if (from != kNone && to != kNone) links.push_back({from, to, kind_rank(kind), 0});
  }

  // Orders the nodes by column, then id; turns the links whose ends are both nodes into sorted,
  // distinct edges; places the nodes.
  void finish(Graph& g) {
    std::vector<std::size_t> named_at(named_.size());
    for (std::size_t i = 0; i < named_.size(); ++i) named_at[i] = position(named_[i]);
    for (auto& l : links) {
      if (l.named & kFromNamed) l.from = named_at[l.from];
      if (l.named & kToNamed) l.to = named_at[l.to];
    }
    // An agent exists from the first entry it wrote or holds.
    const auto wrote = kind_rank(word::wrote), holds = kind_rank(word::holds);
    for (const auto& l : links)
      if (l.from != kNone && l.to != kNone && (l.kind == wrote || l.kind == holds))
        seq_[l.from] = std::min(seq_[l.from], seq_[l.to]);

    // The columns by counting; within one, nodes keep the order they were made in. Entries come
    // first, in key order, so a column that holds only entries is in id order already.
    const std::size_t count = nodes.size();
    std::array<std::size_t, 8> start{};
    for (auto c : column_) ++start[c + 1];
    for (std::size_t c = 0; c < 7; ++c) start[c + 1] += start[c];
    std::vector<std::size_t> order;  // the node made at order[p] goes to p
    large_list(order, count);
    {
      auto next = start;
      for (std::size_t i = 0; i < count; ++i) order[next[column_[i]]++] = i;
    }
    const std::size_t entries = items_.size();
    auto by_id = [&](std::size_t a, std::size_t b) { return nodes[a].id < nodes[b].id; };
    for (std::size_t c = 0; c < 7; ++c) {
      const auto members = std::span(order).subspan(start[c], start[c + 1] - start[c]);
      const bool only_entries = members.empty() || members.back() < entries;
      if (!only_entries && !std::ranges::is_sorted(members, by_id)) std::ranges::sort(members, by_id);
    }
    std::vector<std::size_t> placed(count);
    for (std::size_t p = 0; p < count; ++p) placed[order[p]] = p;

    // What layout() gives, from the lists: a column of at most kFew spreads evenly in id order,
    // a larger one places each node at its hashed height.
    g.places.resize(count);
    for (std::size_t c = 0; c < 7; ++c) {
      const std::uint64_t n = start[c + 1] - start[c];
      for (std::uint64_t r = 0; r < n; ++r) {
        const std::size_t p = start[c] + r;
        g.places[p].column = static_cast<std::uint8_t>(c);
        g.places[p].y = n > kFew ? height_[order[p]] : band_middle(r, n);
      }
    }

    // Each node to its place, following the cycles of the order; a node's seq is written as it
    // moves. order[p] becomes kNone once p holds its node.
    for (std::size_t s = 0; s < count; ++s) {
      if (order[s] == kNone) continue;
      if (order[s] == s) {
        nodes[s].seq = seq_[s];
        order[s] = kNone;
        continue;
      }
      Node held = std::move(nodes[s]);
      held.seq = seq_[s];
      std::size_t p = s;
      for (;;) {
        const std::size_t from = order[p];
        order[p] = kNone;
        if (from == s) {
          nodes[p] = std::move(held);
          break;
        }
        nodes[p] = std::move(nodes[from]);
        nodes[p].seq = seq_[from];
        p = from;
      }
    }
    g.nodes = std::move(nodes);
    make_edges(g, placed);
  }

 private:
  // The index of an id linked by id in named_. The ids are kept texts (agents' ids), one text
  // per id, so they are told apart by where their text lies.
  std::size_t named(std::string_view id) {
    auto [it, fresh] = named_index_.try_emplace(id.data(), named_.size());
    if (fresh) named_.push_back(id);
    else if (named_[it->second].size() != id.size()) {
      named_.push_back(id);
      return named_.size() - 1;
    }
    return it->second;
  }

  // The sorted, distinct edges of the links whose ends are both nodes. Each edge is sorted as
  // one number (from, to, the kind's place in byte order) when the positions fit in it, which
  // orders them as Edge's own comparison does at a fraction of its cost. The positions take the
  // fewest bits that hold them, so the radix sort makes as few passes as it can.
  void make_edges(Graph& g, const std::vector<std::size_t>& placed) const {
    const unsigned bits = static_cast<unsigned>(std::bit_width(g.nodes.size()));
    if (bits <= 30) {
      std::vector<std::uint64_t> packed;
      reserve_large(packed, links.size());
      for (const auto& l : links)
        if (l.from != kNone && l.to != kNone)
          packed.push_back(std::uint64_t{placed[l.from]} << (bits + 4) | std::uint64_t{placed[l.to]} << 4 | l.kind);
      sort_numbers(packed, 2 * bits + 4);
      packed.erase(std::unique(packed.begin(), packed.end()), packed.end());
      reserve_large(g.edges, packed.size());
      const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
      for (auto p : packed) g.edges.push_back(Edge{p >> (bits + 4), (p >> 4) & mask, word::edges[p & 15]});
      return;
    }
    g.edges.reserve(links.size());
    for (const auto& l : links)
      if (l.from != kNone && l.to != kNone) g.edges.push_back(Edge{placed[l.from], placed[l.to], word::edges[l.kind]});
    std::ranges::sort(g.edges);
    g.edges.erase(std::unique(g.edges.begin(), g.edges.end()), g.edges.end());
  }

  // Notes what ordering and placing need of the node just made.
  void noted(std::string_view id, std::string_view kind, std::uint64_t seq) {
    seq_.push_back(seq);
    column_.push_back(column(kind));
    height_.push_back(hashed_height(id));
  }

  std::size_t position(std::string_view id) const {
    if (id.starts_with(prefix_))
      if (auto at = entry_at(id); at != kNone) return at;
    auto it = index_.find(id);
    return it == index_.end() ? kNone : it->second;
  }

  // Links to entries asked for by key, see link_entry.
  struct Asked {
    std::size_t hash = 0;  // of the key
    std::size_t n = 0;     // the other end
    std::size_t key_at = 0, key_size = 0;  // in asked_keys_
    std::uint8_t kind = 0;
    bool entry_first = false;
  };

  const std::vector<Item>& items_;
  std::string_view prefix_;  // every entry's key starts with it
  std::unordered_set<std::string> kept_;  // node-based: the texts never move
  std::unordered_map<std::string_view, std::size_t> index_;  // nodes that are not entries
  std::vector<std::size_t> slots_;  // entries, see index_entries
  std::vector<Asked> asked_;
  std::string asked_keys_;
  std::vector<std::string_view> named_;  // ids linked by id
  std::unordered_map<const char*, std::size_t> named_index_;  // by where the id's text lies
  // One of each per node, in the order the nodes were made.
  std::vector<std::uint64_t> seq_;
  std::vector<std::uint8_t> column_;
  std::vector<std::uint16_t> height_;
};

struct Task {
  std::size_t at;     // its node
  std::string title;  // lower case; empty when absent
};

// An agent met by display name: its id and the seq the agents table gives it.
struct Agent {
  std::string_view id;
  std::optional<std::uint64_t> seq;
};

// One build of the graph, in passes that each do one thing, in the order run() calls them:
// find the project's entries, read each one into its node, then what their values link to,
// the briefings served, the agents; then the builder orders, places and links the nodes.
class Build {
 public:
  Build(const lorimet::core::view::ReadView& view, std::string_view branch, std::string_view ns,
        std::optional<std::uint64_t> at, tools::Shared& shared,
        const std::vector<events::Connected>& connected)
      : view_(view), branch_(branch), ns_(ns), at_(at), now_(!at.has_value()), shared_(shared),
        connected_(connected), prefix_(std::string(ns) + ":"), b_(items_, prefix_) {
    g_.at = at;
    g_.seq = view.seq();
    for (auto& k : shared.sidecar.stale_facts(ns)) stale_.insert(std::move(k));
  }
  Build(const Build&) = delete;
  Build& operator=(const Build&) = delete;

  Graph run() {
    find_entries();
    read_entries();
    b_.index_entries();
    const auto briefings = shared_.sidecar.briefings(ns_);
    reserve_rest(briefings);
    link_values();
    b_.resolve_links();
    add_briefings(briefings);
    add_agents();
    b_.finish(g_);
    return std::move(g_);
  }

 private:
  // The project's entries, in key order, found without reading them: every key from "{ns}:"
  // up to "{ns};" (";" follows ":") starts with "{ns}:". Room for what the first pass makes of
  // them: reserved, not written, so pages of it that stay unused cost no memory.
  void find_entries() {
    const EntryMap& entries = view_.entries();
    // At most every entry of the branch.
    reserve_large(found_, entries.size());
    for (auto it = entries.lower_bound(prefix_), end = entries.lower_bound(std::string(ns_) + ";"); it != end; ++it)
      found_.push_back(&*it);
    reserve_large(items_, found_.size());
    reserve_large(reads_, found_.size());
    b_.reserve(found_.size() + found_.size() / 4 + 64, 2 * found_.size() + 64);
  }

  // First pass: one node per entry that names a family, made as the entry is read, the agents
  // that wrote them and the leases held. Entries without a family have no node and make no
  // link.
  void read_entries() {
    for (std::size_t f = 0; f < found_.size(); ++f) {
      ask_ahead(f);
      if (read_entry(f)) add_entry_node(items_.size() - 1);
    }
  }

  // The family an entry's key names, if any.
  std::optional<Family> family_at(std::string_view key) const {
    const std::string_view rest = key.substr(prefix_.size());
    const auto colon = rest.find(':');
    return colon == std::string_view::npos ? std::optional<Family>() : family_of(rest.substr(0, colon));
  }

  // The memory of the entry found at `f`, asked for in steps, each of which needs what the one
  // before brought in: the map's item; its key and the entry; the value's buffer and the first
  // and last metadata; the value's bytes (when the entry's family reads them) and the metadata
  // texts.
  void ask_ahead(std::size_t f) const {
    constexpr std::size_t kStep = 2;  // entries between steps
    const auto& found = found_;
    if (const std::size_t a = f + 4 * kStep; a < found.size()) {
      fetch(&found[a]->first);
      fetch(&found[a]->second);
    }
    if (const std::size_t a = f + 3 * kStep; a < found.size()) {
      const Entry* e = found[a]->second.get();
      fetch(found[a]->first.data());
      fetch(&e->value);
      fetch(&e->meta);
      fetch(&e->created_seq);
    }
    if (const std::size_t a = f + 2 * kStep; a < found.size()) {
      const Entry& e = *found[a]->second;
      fetch(e.value.holder());
      if (!e.meta.empty()) {
        fetch(&*e.meta.begin());
        fetch(&*e.meta.rbegin());
      }
    }
    if (const std::size_t a = f + kStep; a < found.size()) {
      const Entry& e = *found[a]->second;
      if (auto family = family_at(found[a]->first); family && *family != Family::Other) fetch(e.value.data());
      for (const auto& [name, text] : e.meta) fetch(text.data());
    }
  }

  // Reads the entry found at `f` into a new item and its read, when its key names a family.
  bool read_entry(std::size_t f) {
    const std::string_view key = found_[f]->first;
    const auto family = family_at(key);
    if (!family) return false;
    const Entry* entry = found_[f]->second.get();
    Item& item = items_.emplace_back();
    Read& read = reads_.emplace_back();
    item.key = key;
    item.hash = std::hash<std::string_view>{}(key);
    item.seq = entry->created_seq;
    item.family = *family;
    const std::string_view rest = key.substr(prefix_.size());
    read.tail = rest.substr(rest.find(':') + 1);
    if (item.family != Family::Other) {
      const std::string_view bytes = entry->value.view();
      if (unicode::valid_utf8(bytes)) {
        read.lies = bytes;
      } else {
        read.owned = unicode::lossy_utf8(bytes);
        read.owns = true;
      }
    }
    if (item.family != Family::Decision && item.family != Family::Other) read.value = json_of(read.text());
    if (item.family == Family::Decision) {
      read.own();
      read.owned += ' ';
      bool first = true;
      for (const auto& [name, v] : entry->meta) {
        if (!first) read.owned += ' ';
        read.owned += v;
        first = false;
      }
    }
    read.sources = upkeep::facts::sources_of(entry->meta);
    if (auto by = entry->meta.find(lorimet::core::entry::kWriterMetaKey); by != entry->meta.end()) {
      auto [d, fresh] = display_of_.try_emplace(by->second);
      if (fresh) d->second = *names_.insert(registry::display_for_writer(by->second)).first;
      read.writer = d->second;
    }
    return true;
  }

  // The node of entry `n`, just read, with the lease held on it and the agent that wrote it.
  void add_entry_node(std::size_t n) {
    const auto& item = items_[n];
    const auto& read = reads_[n];
    std::string_view kind = word::entry;
    std::string text;
    std::optional<std::string> line;  // the whole first line, when the label is cut from it
    std::optional<std::string_view> state;
    std::optional<board::Holding> holding;
    switch (item.family) {
      case Family::Task: {
        kind = word::task;
        const auto* title = text_field(read.value, "title");
        text = label(title ? std::string_view(*title) : read.tail, &line);
        tasks_.push_back({n, title ? unicode::to_lower(*title) : std::string()});
        task_by_id_.insert_or_assign(unicode::to_lower(read.tail), n);
        if (now_) holding = shared_.board.holder(item.key);
        const auto* status = text_field(read.value, "status");
        state = status && *status == "done" ? word::done : holding ? word::claimed : word::open;
        break;
      }
      case Family::Handoff: {
        kind = word::handoff;
        const auto digits = read.tail.find_first_not_of('0');
        text = "handoff " + std::string(digits == std::string_view::npos ? std::string_view() : read.tail.substr(digits));
        break;
      }
      case Family::Lesson: {
        kind = word::lesson;
        const auto* lesson = text_field(read.value, "lesson");
        text = label(lesson ? std::string_view(*lesson) : read.text(), &line);
        break;
      }
      case Family::Decision:
      case Family::Other:
        kind = item.family == Family::Decision ? word::decision : read.sources ? word::fact : word::entry;
        text = label(read.tail, &line);
        if (kind == word::fact && stale_.contains(item.key)) state = word::stale;
        break;
    }
    b_.add_entry(kind, std::move(text), state, std::move(line), read.writer);
    const std::uint64_t seq = item.seq;
    if (holding) {
      // The holder becomes no agent by holding: the edge stays only if it is one anyway.
      const std::string_view name = *names_.insert(registry::display_for_writer(holding->holder)).first;
      b_.link(agent(name).id, n, word::holds);
    }
    if (!read.writer.empty()) {
      auto& a = agent(read.writer);
      a.seq = std::min(a.seq.value_or(seq), seq);
      b_.link(a.id, n, word::wrote);
    }
  }

  // The agent of a display name (kept, or a connected client's), met now if not before.
  Agent& agent(std::string_view display) {
    auto [a, fresh] = agents_.try_emplace(display);
    if (fresh) a->second.id = b_.keep(std::string(kAgentPrefix) + std::string(display));
    return a->second;
  }

  // Room for the nodes still to come: at most one file per source named, one briefing each
  // and one agent per name met so far, per briefing and per connected client.
  void reserve_rest(const std::vector<upkeep::sidecar::Briefing>& briefings) {
    std::size_t sources = 0;
    for (const auto& read : reads_) sources += read.sources ? read.sources->size() : 0;
    b_.reserve(b_.nodes.size() + sources + 2 * briefings.size() + agents_.size() + connected_.size() + 64,
               b_.links.capacity());
  }

  // Second pass: files, and the links entries make by what their values say. What the first
  // pass read is freed entry by entry, then as a whole.
  void link_values() {
    titles_ = !tasks_.empty() && tasks_.size() <= kTitleSearchTasks;
    for (std::size_t n = 0; n < items_.size(); ++n) {
      add_files(n);
      link_value(n);
      // Nothing reads them after this pass: freed now, while they are in the cache, rather than
      // all at the end.
      reads_[n].free();
    }
    reads_ = std::vector<Read>();
  }

  // The files entry `n` names as its sources, each the source of it.
  void add_files(std::size_t n) {
    const auto& read = reads_[n];
    if (!read.sources) return;
    for (const auto& path : *read.sources) {
      const auto file = b_.add(b_.keep("file:" + path), word::file, path, items_[n].seq, std::nullopt, std::nullopt);
      b_.link(file, n, word::source_of);
    }
  }

  // The links entry `n` makes by what its value says: a task's dependencies, a handoff's next
  // tasks and its task, the decisions a lesson is about, the facts a decision cites.
  void link_value(std::size_t n) {
    const auto& read = reads_[n];
    // Mentions are kept whether or not an entry has their key: resolve_links() drops those of
    // no entry.
    const auto any_key = [](std::string_view) { return true; };
    switch (items_[n].family) {
      case Family::Task:
        if (const auto* deps = field(read.value, "depends_on"); deps && deps->is_array())
          for (const auto& d : *deps)
            if (d.is_string()) b_.link_entry(board::task_key(ns_, d.get_ref<const std::string&>()), n, word::depends_on, true);
        break;
      case Family::Handoff:
        if (const auto* next = field(read.value, "next"); next && next->is_array()) {
          for (const auto& target : *next) {
            if (!target.is_string()) continue;
            const std::string lower = unicode::to_lower(target.get_ref<const std::string&>());
            for (auto w : id_words(lower))
              if (auto t = task_by_id_.find(std::string(w)); t != task_by_id_.end()) b_.link(n, t->second, word::next);
            if (titles_)
              for (const auto& t : tasks_)
                if (!t.title.empty() && lower.find(t.title) != std::string::npos) b_.link(n, t.at, word::next);
          }
        }
        if (const auto* task = text_field(read.value, "task")) b_.link_entry(board::task_key(ns_, *task), n, word::for_, false);
        break;
      case Family::Lesson:
        for (const auto& k : references(read.text(), word::decision, prefix_, any_key))
          b_.link_entry(k, n, word::about, false);
        break;
      case Family::Decision:
        for (const auto& k : references(read.text(), word::fact, prefix_, any_key))
          b_.link_entry(k, n, word::cited_by, true);
        break;
      case Family::Other:
        break;
    }
  }

  // Briefings served on this branch (up to `at`): each a node with the entries it carried and
  // the agent it was served to.
  void add_briefings(const std::vector<upkeep::sidecar::Briefing>& briefings) {
    for (const auto& brief : briefings) {
      if (brief.branch != branch_ || (at_ && brief.seq > *at_)) continue;
      const std::string_view recipient = *names_.insert(registry::display_for_writer(brief.to)).first;
      auto& a = agent(recipient);
      if (!a.seq) a.seq = brief.seq;
      const auto node = b_.add(b_.keep(fmt::format("brief:{:012}", brief.order)), word::brief,
                               fmt::format("briefing · {} B · to {}", brief.bytes, recipient), brief.seq,
                               std::nullopt, kBriefingWho);
      for (const auto& k : brief.keys) b_.link(b_.entry_at(k), node, word::in);
      b_.link(node, a.id, word::served_to);
    }
  }

  // Agents: writers, recipients and, for the branch now, every connected client; in id order.
  void add_agents() {
    std::unordered_set<std::string_view> here;
    if (now_) {
      for (const auto& c : connected_) {
        auto& a = agent(c.client);
        if (!a.seq) a.seq = 0;
        here.insert(a.id);
      }
    }
    std::map<std::string_view, std::uint64_t> table;  // agent id -> seq, ascending by id
    for (const auto& [name, a] : agents_)
      if (a.seq) table.emplace(a.id, *a.seq);
    for (const auto& [id, seq] : table) {
      std::string_view name = id;
      while (name.starts_with(kAgentPrefix)) name.remove_prefix(kAgentPrefix.size());
      b_.add(id, word::agent, std::string(name), seq, here.contains(id) ? word::connected : word::away, std::nullopt);
    }
  }

  const lorimet::core::view::ReadView& view_;
  std::string_view branch_;
  std::string_view ns_;
  std::optional<std::uint64_t> at_;
  bool now_;
  tools::Shared& shared_;
  const std::vector<events::Connected>& connected_;
  const std::string prefix_;
  Graph g_;
  std::set<std::string, std::less<>> stale_;
  // Display names by the `lorimet.by` text they come from; kept for the build's length.
  std::unordered_set<std::string> names_;
  std::unordered_map<std::string_view, std::string_view> display_of_;
  std::vector<const EntryMap::value_type*> found_;
  // The project's entries that name a family, in key order, and what the first passes read of
  // each.
  std::vector<Item> items_;
  std::vector<Read> reads_;
  Builder b_;
  std::unordered_map<std::string_view, Agent> agents_;  // keys: kept or connected names
  // The tasks, for dependencies and handoff targets: lower-case id to node (of two ids equal in
  // lower case, the later key wins), and lower-case titles in key order.
  std::vector<Task> tasks_;
  std::unordered_map<std::string, std::size_t> task_by_id_;
  bool titles_ = false;  // handoff targets are searched for task titles too
};

}  // namespace

lorimet::core::error::Result<Graph> build(const lorimet::core::db::Db& db, std::string_view branch,
                                         std::string_view ns, std::optional<std::uint64_t> at,
                                         tools::Shared& shared,
                                         const std::vector<events::Connected>& connected) {
  auto view = at ? db.at(branch, *at) : db.read(branch);
  if (!view) return std::unexpected(view.error());
  return build_in(*view, branch, ns, at, shared, connected);
}

Graph build_in(const lorimet::core::view::ReadView& view, std::string_view branch,
               std::string_view ns, std::optional<std::uint64_t> at, tools::Shared& shared,
               const std::vector<events::Connected>& connected) {
  return Build(view, branch, ns, at, shared, connected).run();
}

}  // namespace lorimet::brain::graph
