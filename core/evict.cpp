#include "core/evict.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace lorimet::core::evict {

namespace {

// A key that orders doubles in the IEEE 754 total order; its own inverse.
std::int64_t total_key(double d) {
  auto b = std::bit_cast<std::int64_t>(d);
  return b ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
}
double from_total_key(std::int64_t k) {
  return std::bit_cast<double>(k ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(k >> 63) >> 1));
}

std::uint64_t last_use(const entry::Entry& e, std::optional<std::uint64_t> read) {
  return read ? std::max(*read, e.last_access_seq) : e.last_access_seq;
}

// Importance -0.0, then +0.0, then the rest; without decay the score alone orders.
int rank_of(const entry::Entry& e, double half_life) {
  if (half_life <= 0) return 0;
  if (e.importance == 0) return std::signbit(e.importance) ? 0 : 1;
  return 2;
}

// log2 of the score plus head / half_life: the same for every head, so it orders entries
// without being recomputed as the head moves, and still tells apart scores that underflow.
double log_order(const entry::Entry& e, std::uint64_t last, double half_life) {
  return std::log2(static_cast<double>(e.importance)) + static_cast<double>(last) / half_life;
}

// Where an entry stands in the eviction order (the key breaks what is left of ties). A score
// that underflowed to 0 goes by what it would have been (the index's own order there).
struct Standing {
  int rank = 0;
  std::int64_t score = 0;  // total_key(score)
  std::int64_t aged = 0;   // underflowed: total_key(log_order), else 0
  std::uint32_t importance = 0;  // underflowed: the importance's bits, else 0
  std::uint64_t last = 0;        // underflowed: the last use, else 0
  friend auto operator<=>(const Standing&, const Standing&) = default;
};

Standing standing(const entry::Entry& e, std::optional<std::uint64_t> read,
                  std::uint64_t head_seq, double half_life, double& sc) {
  sc = score(e, read.value_or(0), read.has_value(), head_seq, half_life);
  const int rank = rank_of(e, half_life);
  if (rank < 2 || sc != 0) return Standing{rank, total_key(sc), 0, 0, 0};
  const std::uint64_t last = last_use(e, read);
  return Standing{rank, total_key(sc), total_key(log_order(e, last, half_life)),
                  std::bit_cast<std::uint32_t>(e.importance), last};
}

// One candidate, pointing into the map or the index (alive for the call); only the chosen
// ones are copied out.
struct Candidate {
  Standing at;
  double score;
  const std::string* key;
  const entry::EntryPtr* entry;
  std::uint64_t size;
};

bool before(const Candidate& a, const Candidate& b) {
  if (a.at != b.at) return a.at < b.at;
  return *a.key < *b.key;
}

// The shortest prefix of `cands` in eviction order whose sizes cover `excess`. Usually only
// a few entries go: orders just a prefix, doubling it until it covers the excess.
std::vector<Evicted> cover(std::vector<Candidate>& cands, std::uint64_t excess) {
  std::vector<Evicted> out;
  std::size_t k = 16;
  for (;;) {
    k = std::min(k, cands.size());
    std::partial_sort(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(k), cands.end(),
                      before);
    std::uint64_t covered = 0;
    std::size_t i = 0;
    while (i < k && covered < excess) covered += cands[i++].size;
    if (covered >= excess || k == cands.size()) {
      out.reserve(i);
      for (std::size_t j = 0; j < i; ++j) {
        out.push_back(Evicted{*cands[j].key, *cands[j].entry, cands[j].score, cands[j].size});
      }
      return out;
    }
    k *= 2;
  }
}

}  // namespace

double score(const entry::Entry& e, std::uint64_t last_read, bool has_read,
             std::uint64_t head_seq, double half_life) {
  const std::uint64_t last = last_use(e, has_read ? std::optional(last_read) : std::nullopt);
  const std::uint64_t age = head_seq >= last ? head_seq - last : 0;
  const double importance = e.importance;
  if (half_life <= 0) return importance;
  return importance * std::exp2(-static_cast<double>(age) / half_life);
}

std::vector<Evicted> choose(const commit::EntryMap& entries, std::uint64_t head_seq,
                            const access::BranchAccess& access, const BudgetSettings& settings,
                            std::optional<std::string_view> keep) {
  // The map's running weight is the head's accounted size, exempt entries included: a head
  // within budget costs O(1).
  if (entries.weight() <= settings.memory_budget) return {};

  std::vector<Candidate> cands;
  cands.reserve(entries.size());
  std::uint64_t total = 0;
  auto seen = access.begin();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    const std::string& key = it.key();
    if (settings.exempts(key)) continue;
    const entry::Entry& e = *it.value();
    const std::uint64_t size = entry_size(key, e);
    total += size;
    if (keep && key == *keep) continue;
    // Both walk in key order: advance the access log alongside instead of searching it.
    while (seen != access.end() && seen->first < key) ++seen;
    const bool has_read = seen != access.end() && seen->first == key;
    double sc = 0;
    const Standing at = standing(e, has_read ? std::optional(seen->second) : std::nullopt,
                                 head_seq, settings.half_life, sc);
    cands.push_back(Candidate{at, sc, &key, &it.value(), size});
  }
  if (total <= settings.memory_budget) return {};
  return cover(cands, total - settings.memory_budget);
}

Index::Pos Index::position(const entry::Entry& e, std::optional<std::uint64_t> read) const {
  const int rank = rank_of(e, half_life_);
  const auto bits = std::bit_cast<std::uint32_t>(e.importance);
  if (half_life_ <= 0) return Pos{rank, total_key(e.importance), bits, 0};
  if (rank < 2) return Pos{rank, 0, bits, 0};
  const std::uint64_t last = last_use(e, read);
  return Pos{rank, total_key(log_order(e, last, half_life_)), bits, last};
}

void Index::add(const std::string& key, const entry::Entry& e, const ReadOf& read_of) {
  if (exempt_ && *exempt_ && (*exempt_)(key)) {
    exempt_sizes_.emplace(key, e.accounted_size);
    exempt_weight_ += e.accounted_size;
    return;
  }
  const Pos p = position(e, read_of(key));
  pos_.emplace(key, p);
  order_.emplace(p, key);
}

void Index::place(std::string_view key, const commit::EntryMap& entries, const ReadOf& read_of) {
  std::string k(key);
  if (auto it = pos_.find(k); it != pos_.end()) {
    order_.erase(std::pair(it->second, k));
    pos_.erase(it);
  } else if (auto ex = exempt_sizes_.find(k); ex != exempt_sizes_.end()) {
    exempt_weight_ -= ex->second;
    exempt_sizes_.erase(ex);
  }
  const entry::EntryPtr* e = entries.find(key);
  if (!e) return;
  add(k, **e, read_of);
}

std::vector<std::string> Index::sync(const commit::CommitPtr& head, const BudgetSettings& settings,
                                     std::span<const std::string> reread, bool rebuild,
                                     const ReadOf& read_of) {
  std::vector<std::string> removed;
  if (!seen_ || rebuild || settings.half_life != half_life_ || settings.exempt != exempt_) {
    seen_.reset();  // a failure half way leaves an index that rebuilds next time
    order_.clear();
    pos_.clear();
    exempt_sizes_.clear();
    exempt_weight_ = 0;
    half_life_ = settings.half_life;
    exempt_ = settings.exempt;
    for (auto it = head->entries.begin(); it != head->entries.end(); ++it) {
      add(it.key(), *it.value(), read_of);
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

std::vector<Evicted> Index::choose(const BudgetSettings& settings, const ReadOf& read_of,
                                   std::optional<std::string_view> keep) const {
  if (!seen_) return {};
  const commit::EntryMap& entries = seen_->entries;
  const std::uint64_t counted = entries.weight() - exempt_weight_;
  if (counted <= settings.memory_budget) return {};
  const std::uint64_t excess = counted - settings.memory_budget;

  std::vector<Candidate> cands;
  auto take = [&](const std::string& key) -> const Candidate& {
    const entry::EntryPtr* e = entries.find(key);  // there: the order holds the head's keys
    double sc = 0;
    const Standing at = standing(**e, read_of(key), seen_->seq, settings.half_life, sc);
    return cands.emplace_back(Candidate{at, sc, &key, e, (*e)->accounted_size});
  };
  // The prefix of the order that covers the excess...
  auto it = order_.begin();
  std::uint64_t covered = 0;
  const Pos* last = nullptr;
  for (; it != order_.end() && covered < excess; ++it) {
    if (keep && it->second == *keep) continue;
    covered += take(it->second).size;
    last = &it->first;
  }
  // ... and every entry after it whose rounded place lies too close to tell and whose exact
  // score may put it before the prefix's last in the exact order. Rounding errs by a few units
  // in the last place of the sum and of head / half_life; the margin is far wider. Scores
  // below the smallest normal double keep few digits, so while the prefix reaches them every
  // entry that may score that low is looked at. Scores of 0 need nothing: the order is exact
  // there.
  if (!last || last->rank != 2 || half_life_ <= 0) return cover(cands, excess);
  const Candidate top = *std::max_element(cands.begin(), cands.end(), before);
  if (top.score == 0) return cover(cands, excess);
  const double o = from_total_key(last->order);
  const double head = static_cast<double>(seen_->seq) / half_life_;
  const double margin = (std::abs(o) + head + 2048) * 0x1p-44;
  double limit = o + margin;
  if (o - head < -1021) limit = std::max(limit, head - 1021 + margin);
  while (it != order_.end() && it->first.rank == 2 && from_total_key(it->first.order) <= limit) {
    if (keep && it->second == *keep) {
      ++it;
      continue;
    }
    // The first of a run tells for the whole run, which lies in key order.
    const Pos run = it->first;
    const Candidate first = take(it->second);
    const auto cmp = first.at <=> top.at;
    if (cmp > 0 || (cmp == 0 && *first.key > *top.key)) {
      cands.pop_back();  // after the top, and so is the rest of its run
      it = order_.lower_bound(run);
      continue;
    }
    // Before the top: the whole run when it scores lower, else its keys up to the top's.
    for (++it; it != order_.end() && it->first == run && (cmp < 0 || it->second < *top.key); ++it)
      if (!keep || it->second != *keep) take(it->second);
    it = order_.lower_bound(run);
  }
  return cover(cands, excess);
}

}  // namespace lorimet::core::evict
