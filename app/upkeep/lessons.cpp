#include "app/upkeep/lessons.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "app/persist/namespace.hpp"
#include "core/txn.hpp"
#include "core/view.hpp"
#include "support/json_read.hpp"
#include "support/unicode.hpp"

namespace lorimet::upkeep::lessons {
namespace {

namespace uni = lorimet::support::unicode;
namespace json = lorimet::support::json;
using lorimet::core::commit::EntryMap;
using lorimet::core::error::Error;
using lorimet::core::error::Result;
using lorimet::core::id::CommitId;
using lorimet::core::id::CommitIdHash;

using IdSet = std::unordered_set<CommitId, CommitIdHash>;
using ParentMap = std::unordered_map<CommitId, std::vector<CommitId>, CommitIdHash>;

// Every commit reachable from `from` through parent links, `from` included.
IdSet ancestry(const ParentMap& parents, const CommitId& from) {
  IdSet seen;
  std::vector<CommitId> stack{from};
  while (!stack.empty()) {
    const CommitId id = stack.back();
    stack.pop_back();
    if (!seen.insert(id).second) continue;
    if (auto it = parents.find(id); it != parents.end()) {
      for (const CommitId& p : it->second) stack.push_back(p);
    }
  }
  return seen;
}

// How many commits reachable from `from` lie outside `base`. `base` is an ancestry, so it is
// closed under parents: the walk need not enter it.
std::size_t outside(const ParentMap& parents, const IdSet& base, const CommitId& from) {
  IdSet seen;
  std::vector<CommitId> stack{from};
  while (!stack.empty()) {
    const CommitId id = stack.back();
    stack.pop_back();
    if (base.contains(id) || !seen.insert(id).second) continue;
    if (auto it = parents.find(id); it != parents.end()) {
      for (const CommitId& p : it->second) stack.push_back(p);
    }
  }
  return seen.size();
}

// Appends to `out`, greatest first, up to `need` (key, entry) pairs of `map` whose keys start
// with `p`. Walks the key space as a trie from the top: each probe finds the next distinct byte
// after `p`, so only the branches leading to the greatest keys are visited, not the whole range.
void greatest_under(const EntryMap& map, std::string& p, std::size_t need,
                    lorimet::core::view::KeyEntries& out) {
  std::vector<unsigned char> next;
  bool exact = false;
  auto it = map.lower_bound(p);
  while (it != map.end() && std::string_view(it.key()).starts_with(p)) {
    if (it.key().size() == p.size()) {
      exact = true;
      ++it;
      continue;
    }
    const auto c = static_cast<unsigned char>(it.key()[p.size()]);
    next.push_back(c);
    if (c == 0xFF) break;
    p.push_back(static_cast<char>(c + 1));
    it = map.lower_bound(p);
    p.pop_back();
  }
  for (auto c = next.rbegin(); c != next.rend() && out.size() < need; ++c) {
    p.push_back(static_cast<char>(*c));
    greatest_under(map, p, need, out);
    p.pop_back();
  }
  if (exact && out.size() < need) out.emplace_back(p, *map.find(p));
}

lorimet::core::entry::Value lesson_entry(const json::Value& value,
                                        std::optional<std::string_view> writer) {
  lorimet::core::entry::Value v;
  v.value = lorimet::core::entry::Bytes(json::compact(value));
  v.importance = kImportance;
  if (writer) v.meta.emplace(std::string(lorimet::core::entry::kWriterMetaKey), std::string(*writer));
  return v;
}

}  // namespace

std::expected<std::string, std::string> tidy(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  bool pending_space = false;
  while (!text.empty() && chars < kMaxChars) {
    const uni::Step step = uni::next(text);
    const std::size_t len = std::max<std::size_t>(step.len, 1);
    if (step.scalar && uni::is_white_space(*step.scalar)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) {
        out.push_back(' ');
        pending_space = false;
        if (++chars == kMaxChars) break;
      }
      if (step.scalar) {
        out.append(text.substr(0, len));
      } else {
        uni::append_utf8(out, U'\uFFFD');
      }
      ++chars;
    }
    text.remove_prefix(len);
  }
  if (out.empty()) return std::unexpected(std::string(kEmpty));
  return out;
}

std::string prefix(std::string_view ns) { return persist::namespace_::prefix(ns, "lesson"); }

std::string key(std::string_view ns, std::uint64_t number) {
  return fmt::format("{}{:08}", prefix(ns), number);
}

std::optional<std::uint64_t> number_of(std::string_view key, std::string_view prefix) {
  if (!key.starts_with(prefix)) return std::nullopt;
  std::string_view rest = key.substr(prefix.size());
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return n;
}

Result<Recorded> write(const lorimet::core::db::Db& db, std::string_view branch,
                       const json::Value& value, std::string_view ns,
                       std::optional<std::string_view> writer, std::string_view message) {
  const std::string pre = prefix(ns);
  const lorimet::core::entry::Value entry = lesson_entry(value, writer);
  std::lock_guard numbering(lesson_number_mutex);
  // Under the branch's writer lock, so a stream of plain puts cannot starve the retries.
  lorimet::core::db::Db handle = db;
  std::string new_key;
  auto committed = handle.write(
      branch, std::string(message), kAttempts,
      [&](lorimet::core::txn::Txn& txn) -> Result<void> {
        // Number from the very commit the transaction builds on, so that a lesson key written
        // between a listing and the commit can never be overwritten.
        auto base = db.commit(txn.base());
        if (!base) return std::unexpected(base.error());
        std::vector<std::pair<std::uint64_t, std::string>> numbered;
        for (auto& [k, e] : lorimet::core::view::list_prefix((*base)->entries, pre, std::nullopt)) {
          if (auto n = number_of(k, pre)) numbered.emplace_back(*n, std::move(k));
        }
        std::uint64_t highest = 0;
        for (const auto& [n, k] : numbered) highest = std::max(highest, n);
        new_key = fmt::format("{}{:08}", pre, highest + 1);
        if (auto put = txn.put(new_key, entry); !put) return put;
        if (numbered.size() >= kKept) {
          std::sort(numbered.begin(), numbered.end());
          const std::size_t drop = numbered.size() - (kKept - 1);
          for (std::size_t i = 0; i < drop; ++i) {
            if (auto del = txn.del(numbered[i].second); !del) return del;
          }
        }
        return {};
      });
  if (!committed) return std::unexpected(committed.error());
  return Recorded{new_key, std::string(branch), *committed};
}

Result<Recorded> record(const lorimet::core::db::Db& db, std::string_view fork,
                        std::string_view lesson, std::string_view ns,
                        std::optional<std::string_view> writer) {
  const std::string parent = parent_of(db, fork);
  std::uint64_t commits = 0;
  for (const auto& info : db.branches()) {
    if (info.name != fork) continue;
    std::uint64_t origin_seq = 0;
    if (auto origin = db.commit(info.forked_at)) origin_seq = (*origin)->seq;
    commits = info.seq > origin_seq ? info.seq - origin_seq : 0;
    break;
  }
  json::Value value = json::Value::object();
  value["lesson"] = std::string(lesson);
  value["branch"] = std::string(fork);
  value["commits"] = commits;
  return write(db, parent, value, ns, writer, fmt::format("lesson from {}", fork));
}

Result<Recorded> record_about_task(const lorimet::core::db::Db& db, std::string_view branch,
                                   std::string_view lesson, std::string_view task_id,
                                   std::string_view ns, std::optional<std::string_view> writer) {
  json::Value value = json::Value::object();
  value["lesson"] = std::string(lesson);
  value["task"] = std::string(task_id);
  return write(db, branch, value, ns, writer, fmt::format("lesson from task {}", task_id));
}

std::string parent_of(const lorimet::core::db::Db& db, std::string_view fork) {
  // A fork made from a branch that still lives names it; the history only suggests one (a
  // fast-forward leaves two branches on the same commit).
  if (auto handle = db.branch_handle(fork))
    if (auto source = (*handle)->source()) return *source;
  const auto branches = db.branches();
  const auto me = std::find_if(branches.begin(), branches.end(),
                               [&](const auto& b) { return b.name == fork; });
  if (me == branches.end()) return db.default_branch();

  ParentMap parents;
  std::unordered_map<CommitId, std::vector<CommitId>, CommitIdHash> children;
  for (const auto& c : db.all_commits()) {
    parents[c->id] = c->parents.to_vector();
    for (const CommitId& p : c->parents) children[p].push_back(c->id);
  }
  const CommitId origin = me->forked_at;
  const IdSet base = ancestry(parents, origin);
  // Every commit whose ancestry holds the origin: a branch is a candidate when its head is one.
  IdSet descendants;
  for (std::vector<CommitId> stack{origin}; !stack.empty();) {
    const CommitId id = stack.back();
    stack.pop_back();
    if (!descendants.insert(id).second) continue;
    if (auto it = children.find(id); it != children.end()) {
      for (const CommitId& c : it->second) stack.push_back(c);
    }
  }

  // The branch the fork came from already existed when the fork was made, so it was created
  // before the origin. A branch created at the origin itself may be a sibling fork, and one
  // created after it (a fork of the fork, or a later fork of the parent) cannot be the parent:
  // those rank behind every branch created earlier, whatever their extra commits.
  using Rank = std::tuple<int, std::size_t, bool, std::string_view>;
  std::optional<Rank> best;
  for (const auto& b : branches) {
    if (b.name == fork || !descendants.contains(b.head)) continue;
    const int created = b.forked_at == origin ? 1 : descendants.contains(b.forked_at) ? 2 : 0;
    const Rank rank{created, outside(parents, base, b.head), !b.is_default, b.name};
    if (!best || rank < *best) best = rank;
  }
  return best ? std::string(std::get<3>(*best)) : db.default_branch();
}

json::Value view(std::string_view key, const lorimet::core::entry::Entry& entry) {
  const std::string_view bytes = entry.value.view();
  // Any client can write a lesson key: the bounded reader keeps a hostile value (nested past
  // its depth limit, say) to plain text instead of a crash.
  auto read = support::json_read::parse(bytes);
  json::Value parsed = read ? std::move(*read) : json::Value();
  const bool object = parsed.is_object();
  json::Value out = json::Value::object();
  out["key"] = std::string(key);
  if (object && parsed.contains("lesson")) {
    out["lesson"] = parsed["lesson"];
  } else {
    out["lesson"] = uni::lossy_utf8(bytes);
  }
  out["branch"] = object && parsed.contains("branch") ? parsed["branch"] : json::Value(nullptr);
  auto by = entry.meta.find(lorimet::core::entry::kWriterMetaKey);
  out["by"] = by != entry.meta.end() ? json::Value(by->second) : json::Value(nullptr);
  if (object && parsed.contains("task")) out["task"] = parsed["task"];
  return out;
}

Result<std::vector<json::Value>> recent(const lorimet::core::db::Db& db, std::string_view branch,
                                        std::string_view ns, std::size_t limit) {
  auto head = db.read(branch);
  if (!head) return std::unexpected(head.error());
  lorimet::core::view::KeyEntries newest;
  std::string p = prefix(ns);
  if (limit > 0) greatest_under(head->entries(), p, limit, newest);
  std::vector<json::Value> out;
  out.reserve(newest.size());
  for (const auto& [k, e] : newest) out.push_back(view(k, *e));
  return out;
}

}  // namespace lorimet::upkeep::lessons
