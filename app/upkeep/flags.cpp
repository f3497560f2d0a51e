/*
 * Finds spots where a namespace's shared entries have drifted and reports each one as a JSON flag
 * object. scan and scan_in both run scan_with; they differ only in the lister they pass for a
 * branch's entries under a prefix. scan_with runs three passes in a fixed order: decision keys
 * compared across every branch, equal values under near-identical keys within one directory, and
 * facts grouped by their sorted source lists. Each pass stops adding once kMaxFlags flags exist.
 * The near-identity test (near_form, near_forms, within_two) serves both the duplicate pass and
 * similar_to.
 */
#include "app/upkeep/flags.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "app/upkeep/facts.hpp"
#include "app/persist/namespace.hpp"
#include "support/unicode.hpp"

namespace lorimet::upkeep::flags {
namespace {

namespace uni = lorimet::support::unicode;
using lorimet::support::json::Value;
using lorimet::core::entry::EntryPtr;
using lorimet::core::error::Error;

std::optional<std::string> writer_of(const lorimet::core::entry::Entry& e) {
  auto it = e.meta.find(lorimet::core::entry::kWriterMetaKey);
  if (it == e.meta.end()) return std::nullopt;
  return it->second;
}

// A missing writer becomes JSON null, so every decision row still carries a "by" field.
Value writer_json(const std::optional<std::string>& w) { return w ? Value(*w) : Value(nullptr); }

// An empty segment is not digits, so a key ending in a colon never takes the numeric exemption.
bool ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Undecodable bytes become U+FFFD. Advancing by at least one byte keeps the loop moving even when
// a step reports length 0.
std::u32string scalars(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    const uni::Step step = uni::next(s);
    out.push_back(step.scalar.value_or(U'\uFFFD'));
    s.remove_prefix(std::max<std::size_t>(step.len, 1));
  }
  return out;
}

// Whether the edit distance of a and b is at most 2; gives up on the first row whose values
// are all 3 or more.
bool within_two(const std::u32string& a, const std::u32string& b) {
  const std::size_t n = a.size(), m = b.size();
  // A length gap above 2 already forces a distance above 2, so no table is built; "abcdefgh"
  // against "abcdefghijk" stops here.
  if ((n > m ? n - m : m - n) > 2) return false;
  // Two rolling rows of the Levenshtein table. prev starts as the distance from the empty prefix
  // of a to each prefix of b.
  std::vector<std::size_t> prev(m + 1), cur(m + 1);
  for (std::size_t j = 0; j <= m; ++j) prev[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    cur[0] = i;
    // Every cell is at least the previous row's minimum, so row minima never fall. Once a row's
    // minimum reaches 3, the final distance cannot be 2 or less.
    std::size_t row_min = cur[0];
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
      row_min = std::min(row_min, cur[j]);
    }
    if (row_min >= 3) return false;
    std::swap(prev, cur);
  }
  // After the last swap, prev holds the final row. When a is empty, prev[m] is m, which the length
  // check has already held to 2 or less.
  return prev[m] <= 2;
}

// Only one "s" is removed: "keyss" becomes "keys", and "keys" becomes "key".
std::string drop_trailing_s(std::string s) {
  if (!s.empty() && s.back() == 's') s.pop_back();
  return s;
}

// What the near-identity test needs of one key, worked out once.
struct NearForm {
  std::string_view key;
  bool digits = false;       // the last segment is ASCII digits only
  std::size_t chars = 0;     // characters of the last segment
  std::string norm;          // the segment normalised, one trailing "s" dropped
  std::u32string scalars;    // the same as characters (only for segments of 8 or more)
};

// chars counts the raw segment, but scalars are taken from the normalised form. They are filled
// only at 8 characters or more, the only case where within_two is consulted.
NearForm near_form(std::string_view key) {
  const std::string_view seg = last_segment(key);
  NearForm f;
  f.key = key;
  f.digits = ascii_digits(seg);
  f.chars = uni::scalar_count(seg);
  f.norm = drop_trailing_s(normal(seg));
  if (f.chars >= 8) f.scalars = scalars(f.norm);
  return f;
}

bool near_forms(const NearForm& a, const NearForm& b) {
  // Equal keys are never near, which also keeps an entry from pairing with itself.
  if (a.key == b.key) return false;
  // Two all-digit segments never pair, even when they normalise alike: "a:5" and "b:5" are not
  // near.
  if (a.digits && b.digits) return false;
  if (a.norm == b.norm) return true;
  // Below 8 characters only an exact normalised match counts, so "colour" and "color" are not
  // near.
  if (a.chars < 8 || b.chars < 8) return false;
  // For longer segments, "deployment" and "deploymnet" lie at distance 2 and are near.
  return within_two(a.scalars, b.scalars);
}

// The first `limit` flagged pairs (positions within `group`) of equal values under
// near-identical keys, in the order of a pairwise walk: by the earlier entry, then by the later
// one. Entries are bucketed by value first, since only equal values can pair; walking each
// entry's own bucket in group order yields the pairs already in walk order, so the walk stops
// as soon as enough are found.
std::vector<std::pair<std::size_t, std::size_t>> duplicate_pairs(
    const lorimet::core::view::KeyEntries& listing, const std::vector<std::size_t>& group,
    std::size_t limit) {
  // The string_view keys point into the listing, which outlives this function.
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_value;
  for (std::size_t pos = 0; pos < group.size(); ++pos) {
    by_value[listing[group[pos]].second->value.view()].push_back(pos);
  }
  // For every position: its bucket and its place there; forms only where a pair is possible.
  std::vector<const std::vector<std::size_t>*> bucket(group.size(), nullptr);
  std::vector<std::size_t> place(group.size(), 0);
  std::vector<std::optional<NearForm>> forms(group.size());
  for (const auto& [value, members] : by_value) {
    // A value held once cannot pair, so no form is built for it and its bucket stays null.
    if (members.size() < 2) continue;
    for (std::size_t k = 0; k < members.size(); ++k) {
      // These pointers stay valid because by_value is not changed after the bucketing loop.
      bucket[members[k]] = &members;
      place[members[k]] = k;
      forms[members[k]] = near_form(listing[group[members[k]]].first);
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  // Buckets hold positions in ascending order. Walking x upward, and then only the later members
  // of x's bucket, yields pairs ordered by the first entry and then the second; both loops stop at
  // limit.
  for (std::size_t x = 0; x < group.size() && pairs.size() < limit; ++x) {
    if (bucket[x] == nullptr) continue;
    const auto& members = *bucket[x];
    for (std::size_t k = place[x] + 1; k < members.size() && pairs.size() < limit; ++k) {
      if (near_forms(*forms[x], *forms[members[k]])) pairs.emplace_back(x, members[k]);
    }
  }
  return pairs;
}

}  // namespace

// "a:b:c" gives directory "a:b"; "abc" gives an empty directory.
std::string_view directory_of(std::string_view key) {
  const std::size_t colon = key.rfind(':');
  return colon == std::string_view::npos ? std::string_view() : key.substr(0, colon);
}

// "a:b:c" gives "c"; a key with no colon is its own last segment.
std::string_view last_segment(std::string_view key) {
  const std::size_t colon = key.rfind(':');
  return colon == std::string_view::npos ? key : key.substr(colon + 1);
}

// ASCII bytes take a fast path. Only the ASCII space, hyphen, full stop and underscore are
// dropped, so "Max_Size" becomes "maxsize"; non-ASCII characters are lower-cased through
// lower_char and never dropped.
std::string normal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const unsigned char b = static_cast<unsigned char>(text.front());
    if (b < 0x80) {
      if (b != ' ' && b != '-' && b != '.' && b != '_') {
        out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b));
      }
      text.remove_prefix(1);
      continue;
    }
    const uni::Step step = uni::next(text);
    out += uni::lower_char(step.scalar.value_or(U'\uFFFD'));
    text.remove_prefix(std::max<std::size_t>(step.len, 1));
  }
  return out;
}

// This is checked again in near_forms; testing here first skips building both forms for equal
// keys.
bool near(std::string_view a, std::string_view b) {
  if (a == b) return false;
  return near_forms(near_form(a), near_form(b));
}

std::string shown(std::string_view bytes) {
  std::string text = uni::lossy_utf8(bytes);
  // If the cut kept every byte, the text fits within kShownChars characters and gets no ellipsis.
  const std::string_view cut = uni::cut_scalars(text, kShownChars);
  if (cut.size() == text.size()) return text;
  std::string out(cut);
  out += "\u2026";
  return out;
}

std::vector<std::string> similar_to(const lorimet::core::db::Db& db, std::string_view branch,
                                    std::string_view key, std::string_view value) {
  const std::string_view dir = directory_of(key);
  std::string prefix(dir);
  prefix.push_back(':');
  std::vector<std::string> out;
  // Looked at through a view: this look notes no read.
  const auto head = db.read(branch);
  if (!head) return {};
  const auto& entries = head->entries();
  std::size_t n = 0;
  // The walk starts at "dir:" and counts every key it visits, including deeper keys and the
  // written key itself. It stops after kSiblingRead keys, so a very large range is only partly
  // checked.
  for (auto it = entries.lower_bound(prefix);
       n < kSiblingRead && it != entries.end() && std::string_view(it.key()).starts_with(prefix);
       ++it, ++n) {
    const std::string& k = it.key();
    // The directory test drops deeper keys such as "dir:sub:x" that share the prefix. near drops
    // the written key itself.
    if (it.value()->value.view() == value && directory_of(k) == dir && near(key, k)) out.push_back(k);
  }
  return out;
}

std::vector<Value> conflicts_for(const lorimet::core::db::Db& db, std::string_view key,
                                 std::string_view branch, std::optional<std::string_view> writer) {
  // Views throughout: these looks note no reads.
  auto entry_on = [&](std::string_view b) -> EntryPtr {
    auto head = db.read(b);
    return head ? head->get(key) : nullptr;
  };
  // here is null when this branch lacks the key; then every other branch's writer-tagged entry
  // counts as differing.
  const EntryPtr here = entry_on(branch);
  std::vector<Value> out;
  for (const auto& info : db.branches()) {
    if (info.name == branch) continue;
    const EntryPtr there = entry_on(info.name);
    if (!there) continue;
    const auto by = writer_of(*there);
    // Entries with no writer meta are never reported.
    if (!by) continue;
    if (here && here->value.view() == there->value.view()) continue;
    // With no writer given, entries by every writer are reported.
    if (writer && *writer == *by) continue;
    Value c = Value::object();
    c["branch"] = info.name;
    c["by"] = *by;
    c["value"] = shown(there->value.view());
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

// The entries of one branch under a prefix, read through a view (no read is noted).
using ListUnder = std::function<lorimet::core::error::Result<lorimet::core::view::KeyEntries>(
    std::string_view branch, std::string_view prefix)>;

lorimet::core::error::Result<std::vector<Value>> scan_with(const lorimet::core::db::Db& db,
                                                          std::string_view branch,
                                                          std::string_view ns,
                                                          const ListUnder& list) {
  // The trailing colon keeps namespace "ns" from matching keys under "ns2".
  std::string ns_prefix(ns);
  ns_prefix.push_back(':');
  auto listed = list(branch, ns_prefix);
  if (!listed) return std::unexpected(listed.error());
  const auto& listing = *listed;

  std::vector<Value> flags;
  auto full = [&] { return flags.size() >= kMaxFlags; };

  // 1. Decisions recorded differently on different branches by different clients.
  struct Held {
    std::string branch;
    std::string shown;
    std::optional<std::string> by;
  };
  // The ordered map lists decision keys in key order, with one Held row for each branch that holds
  // the key.
  std::map<std::string, std::vector<Held>, std::less<>> decisions;
  const std::string decision_prefix = persist::namespace_::prefix(ns, "decision");
  for (const auto& info : db.branches()) {
    auto held = list(info.name, decision_prefix);
    if (!held) {
      // A branch discarded since the branch list was taken holds nothing any more.
      if (info.name != branch && held.error().holds<Error::NoSuchBranch>()) continue;
      return std::unexpected(held.error());
    }
    for (const auto& [k, entry] : *held) {
      decisions[k].push_back({info.name, shown(entry->value.view()), writer_of(*entry)});
    }
  }
  // A flag needs at least two distinct shown values and at least two distinct writers; a missing
  // writer counts as one writer. Values compare by their shown forms, so values that differ only
  // beyond 120 characters count as equal. Example: "x" by one client on main and "y" by another on
  // dev gives a flag.
  for (const auto& [k, held] : decisions) {
    if (full()) break;
    std::set<std::string_view> values;
    std::set<std::optional<std::string>> writers;
    for (const Held& h : held) {
      values.insert(h.shown);
      writers.insert(h.by);
    }
    if (values.size() < 2 || writers.size() < 2) continue;
    Value flag = Value::object();
    flag["kind"] = "conflicting_decisions";
    flag["key"] = k;
    Value rows = Value::array();
    for (const Held& h : held) {
      Value row = Value::object();
      row["branch"] = h.branch;
      row["by"] = writer_json(h.by);
      row["value"] = h.shown;
      rows.push_back(std::move(row));
    }
    flag["branches"] = std::move(rows);
    flag["look"] = kLookDecisions;
    flags.push_back(std::move(flag));
  }

  // 2. The same value under near-identical sibling keys.
  if (!full()) {
    std::map<std::string_view, std::vector<std::size_t>> by_directory;
    for (std::size_t i = 0; i < listing.size(); ++i) {
      // Each group lists positions in listing order, which duplicate_pairs relies on for its walk
      // order.
      by_directory[directory_of(listing[i].first)].push_back(i);
    }
    for (const auto& [dir, group] : by_directory) {
      if (full()) break;
      // A directory with more than kMaxDirectory entries is skipped whole, not checked in part.
      if (group.size() > kMaxDirectory) continue;
      // Only the remaining room is passed as the limit, so this pass cannot push the total past
      // kMaxFlags.
      for (const auto& [x, y] : duplicate_pairs(listing, group, kMaxFlags - flags.size())) {
        const auto& first = listing[group[x]];
        const auto& second = listing[group[y]];
        Value flag = Value::object();
        flag["kind"] = "duplicate";
        flag["keys"] = Value::array({first.first, second.first});
        flag["value"] = shown(first.second->value.view());
        flag["look"] = kLookDuplicate;
        flags.push_back(std::move(flag));
      }
    }
  }

  // 3. Facts drawn from exactly the same files that say different things.
  if (!full()) {
    // Sorting each source list groups facts drawn from the same files listed in a different order.
    // Entries with no sources are left out.
    std::map<std::vector<std::string>, std::vector<std::size_t>> by_sources;
    for (std::size_t i = 0; i < listing.size(); ++i) {
      auto sources = upkeep::facts::sources_of(listing[i].second->meta);
      if (!sources) continue;
      std::sort(sources->begin(), sources->end());
      by_sources[std::move(*sources)].push_back(i);
    }
    for (const auto& [sources, group] : by_sources) {
      if (full()) break;
      if (group.size() < 2) continue;
      std::set<std::string_view> values;
      for (std::size_t i : group) values.insert(listing[i].second->value.view());
      // A group whose members all hold the same bytes raises no flag.
      if (values.size() < 2) continue;
      Value flag = Value::object();
      flag["kind"] = "facts_disagree";
      Value keys = Value::array();
      for (std::size_t i : group) keys.push_back(listing[i].first);
      flag["keys"] = std::move(keys);
      flag["sources"] = Value(sources);
      flag["look"] = kLookFacts;
      flags.push_back(std::move(flag));
    }
  }
  return flags;
}

}  // namespace

lorimet::core::error::Result<std::vector<Value>> scan(const lorimet::core::db::Db& db,
                                                     std::string_view branch, std::string_view ns) {
  // Every branch, the scanned one included, is listed from its current head.
  return scan_with(db, branch, ns,
                   [&db](std::string_view b, std::string_view prefix)
                       -> lorimet::core::error::Result<lorimet::core::view::KeyEntries> {
                     auto head = db.read(b);
                     if (!head) return std::unexpected(head.error());
                     return head->list(prefix, std::nullopt);
                   });
}

lorimet::core::error::Result<std::vector<Value>> scan_in(const lorimet::core::db::Db& db,
                                                        const lorimet::core::view::ReadView& view,
                                                        std::string_view branch,
                                                        std::string_view ns) {
  return scan_with(db, branch, ns,
                   [&](std::string_view b, std::string_view prefix)
                       -> lorimet::core::error::Result<lorimet::core::view::KeyEntries> {
                     // Only the scanned branch is read through the given view. Decisions on other
                     // branches still come from their heads.
                     if (b == branch) return view.list(prefix, std::nullopt);
                     auto head = db.read(b);
                     if (!head) return std::unexpected(head.error());
                     return head->list(prefix, std::nullopt);
                   });
}

}  // namespace lorimet::upkeep::flags
