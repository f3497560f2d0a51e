#include "core/evict.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace lorimet::core::evict {

namespace {

// A key that orders doubles in the IEEE 754 total order.
std::int64_t total_key(double d) {
  auto b = std::bit_cast<std::int64_t>(d);
  return b ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
}

}  // namespace

double score(const entry::Entry& e, std::uint64_t last_read, bool has_read,
             std::uint64_t head_seq, double half_life) {
  const std::uint64_t last = has_read ? std::max(last_read, e.last_access_seq) : e.last_access_seq;
  const std::uint64_t age = head_seq >= last ? head_seq - last : 0;
  const double importance = e.importance;
  if (half_life <= 0) return importance;
  return importance * std::exp2(-static_cast<double>(age) / half_life);
}

std::vector<Evicted> choose(const commit::EntryMap& entries, std::uint64_t head_seq,
                            const access::BranchAccess& access, const BudgetSettings& settings) {
  std::vector<Evicted> out;
  // The map's running weight is the head's accounted size: a head within budget costs O(1).
  if (entries.weight() <= settings.memory_budget) return out;

  // Candidates point into the map (alive for the call); only the chosen ones are copied out.
  struct Candidate {
    std::int64_t order;  // total_key(score)
    double score;
    const std::string* key;
    const entry::EntryPtr* entry;
    std::uint64_t size;
  };
  std::vector<Candidate> cands;
  cands.reserve(entries.size());
  std::uint64_t total = 0;
  auto seen = access.begin();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    const std::string& key = it.key();
    // Both walk in key order: advance the access log alongside instead of searching it.
    while (seen != access.end() && seen->first < key) ++seen;
    const bool has_read = seen != access.end() && seen->first == key;
    const entry::Entry& e = *it.value();
    const std::uint64_t size = entry_size(key, e);
    total += size;
    const double sc = score(e, has_read ? seen->second : 0, has_read, head_seq, settings.half_life);
    cands.push_back(Candidate{total_key(sc), sc, &key, &it.value(), size});
  }
  if (total <= settings.memory_budget) return out;
  // Ascending score in the total order, then key. Keys are unique, so the order is total and
  // any sort gives the one stable result.
  auto before = [](const Candidate& a, const Candidate& b) {
    if (a.order != b.order) return a.order < b.order;
    return *a.key < *b.key;
  };
  // Usually only a few entries go: order just a prefix, doubling it until it covers the excess.
  const std::uint64_t excess = total - settings.memory_budget;
  std::size_t k = 16;
  for (;;) {
    k = std::min(k, cands.size());
    std::partial_sort(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(k), cands.end(),
                      before);
    std::uint64_t covered = 0;
    std::size_t i = 0;
    while (i < k && covered < excess) covered += cands[i++].size;
    if (covered >= excess || k == cands.size()) {
      for (std::size_t j = 0; j < i; ++j) {
        out.push_back(Evicted{*cands[j].key, *cands[j].entry, cands[j].score, cands[j].size});
      }
      return out;
    }
    k *= 2;
  }
}

Index::Pos Index::position(const entry::Entry& e, std::optional<std::uint64_t> read) const {
  if (half_life_ <= 0) return Pos{0, total_key(e.importance)};
  if (e.importance == 0) return Pos{std::signbit(e.importance) ? 0 : 1, 0};
  const std::uint64_t last = read ? std::max(*read, e.last_access_seq) : e.last_access_seq;
  const double o = std::log2(static_cast<double>(e.importance)) +
                   static_cast<double>(last) / half_life_;
  return Pos{2, total_key(o)};
}

void Index::place(std::string_view key, const commit::EntryMap& entries, const ReadOf& read_of) {
  std::string k(key);
  if (auto it = pos_.find(k); it != pos_.end()) {
    order_.erase(std::pair(it->second, k));
    pos_.erase(it);
  }
  const entry::EntryPtr* e = entries.find(key);
  if (!e) return;
  const Pos p = position(**e, read_of(key));
  pos_.emplace(k, p);
  order_.emplace(p, std::move(k));
}

std::vector<std::string> Index::sync(const commit::CommitPtr& head, double half_life,
                                     std::span<const std::string> reread, bool rebuild,
                                     const ReadOf& read_of) {
  std::vector<std::string> removed;
  if (!seen_ || rebuild || half_life != half_life_) {
    seen_.reset();  // a failure half way leaves an index that rebuilds next time
    order_.clear();
    pos_.clear();
    half_life_ = half_life;
    for (auto it = head->entries.begin(); it != head->entries.end(); ++it) {
      const Pos p = position(*it.value(), read_of(it.key()));
      pos_.emplace(it.key(), p);
      order_.emplace(p, it.key());
    }
    seen_ = head;
    return removed;
  }
  const commit::CommitPtr before = std::exchange(seen_, nullptr);
  if (before != head) {
    commit::EntryMap::diff(
        before->entries, head->entries,
        [](const entry::EntryPtr& x, const entry::EntryPtr& y) { return x == y; },
        [&](std::string_view key, const entry::EntryPtr*, const entry::EntryPtr* now) {
          place(key, head->entries, read_of);
          if (!now) removed.emplace_back(key);
        });
  }
  for (const std::string& key : reread) place(key, head->entries, read_of);
  seen_ = head;
  return removed;
}

std::vector<Evicted> Index::choose(const BudgetSettings& settings, const ReadOf& read_of) const {
  std::vector<Evicted> out;
  if (!seen_) return out;
  const commit::EntryMap& entries = seen_->entries;
  if (entries.weight() <= settings.memory_budget) return out;
  const std::uint64_t excess = entries.weight() - settings.memory_budget;
  std::uint64_t covered = 0;
  for (const auto& [pos, key] : order_) {
    if (covered >= excess) break;
    const entry::EntryPtr* e = entries.find(key);
    if (!e) continue;  // cannot happen: the order holds the keys of the head it saw
    const auto read = read_of(key);
    const std::uint64_t size = entry_size(key, **e);
    out.push_back(Evicted{key, *e, score(**e, read.value_or(0), read.has_value(), seen_->seq,
                                         settings.half_life),
                          size});
    covered += size;
  }
  return out;
}

}  // namespace lorimet::core::evict
