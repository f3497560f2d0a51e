/*
 * Builds a graph of parents from one list of commits and answers reachability questions over it:
 * which commits an id reaches, how many each of two heads reaches that the other does not, and who
 * wrote a held commit. `of` numbers the held commits first, from 0 up, and then numbers every
 * parent id they name. So a number below commits_.size() has a Commit, and a number at or above it
 * is a parent that the list lacks. `mark` does the one walk that the other queries build on.
 */
#include "app/exec/ancestry.hpp"

#include "app/exec/exec.hpp"

namespace lorimet::exec {

using lorimet::core::id::CommitId;

Ancestry Ancestry::of(const std::vector<lorimet::core::commit::CommitPtr>& commits) {
  Ancestry a;
  a.commits_.reserve(commits.size());
  a.index_.reserve(commits.size());
  for (const auto& c : commits) {
    // Null pointers and repeated ids are skipped, so the first copy of an id keeps its number.
    if (!c || a.index_.contains(c->id)) continue;
    a.index_.emplace(c->id, static_cast<std::uint32_t>(a.commits_.size()));
    a.commits_.push_back(c);
  }
  a.parents_.resize(a.commits_.size());
  for (std::size_t i = 0; i < a.commits_.size(); ++i) {
    for (const CommitId& p : a.commits_[i]->parents) {
      // For a parent that already has a number, emplace returns that number. A new parent id takes
      // the next number after all numbers given so far. Example: with commits A(0) and B(1), where
      // B names A and X, A keeps 0 and X becomes 2.
      auto [it, fresh] = a.index_.emplace(p, static_cast<std::uint32_t>(a.parents_.size()));
      if (fresh) a.parents_.emplace_back();  // named but not held
      a.parents_[i].push_back(it->second);
    }
  }
  return a;
}

std::optional<std::uint32_t> Ancestry::number(const CommitId& id) const {
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

const lorimet::core::commit::Commit* Ancestry::find(const CommitId& id) const {
  auto n = number(id);
  // Numbers past the held commits belong to parents the list lacks, which have no Commit to
  // return.
  if (!n || *n >= commits_.size()) return nullptr;
  return commits_[*n].get();
}

Ancestry::Marks Ancestry::mark(const CommitId& id) const {
  Marks m;
  m.in.assign(parents_.size(), false);
  auto start = number(id);
  // An id with no number counts as one commit on its own, and `in` stays all false.
  if (!start) {
    m.unknown = id;
    m.count = 1;
    return m;
  }
  std::vector<std::uint32_t> stack{*start};
  while (!stack.empty()) {
    const std::uint32_t n = stack.back();
    stack.pop_back();
    // A commit reached by two paths, as through a merge, is marked and counted only once.
    if (m.in[n]) continue;
    m.in[n] = true;
    ++m.count;
    for (std::uint32_t p : parents_[n]) stack.push_back(p);
  }
  return m;
}

std::pair<std::uint64_t, std::uint64_t> Ancestry::ahead_behind(const CommitId& a,
                                                               const Marks& b) const {
  const Marks mine = mark(a);
  std::uint64_t common = 0;
  // Two unknown ids share a commit only when they are the same id. Otherwise the overlap is
  // counted over both walks. Example: if a reaches {A,B,C} and b reaches {A,B}, the result is 1
  // ahead and 0 behind.
  if (mine.unknown) {
    common = b.unknown == mine.unknown ? 1 : 0;
  } else {
    for (std::size_t i = 0; i < mine.in.size(); ++i)
      if (mine.in[i] && b.in[i]) ++common;
  }
  return {mine.count - common, b.count - common};
}

std::pair<std::uint64_t, std::uint64_t> Ancestry::ahead_behind(const CommitId& a,
                                                               const CommitId& b) const {
  return ahead_behind(a, mark(b));
}

std::unordered_set<CommitId, lorimet::core::id::CommitIdHash> Ancestry::ancestors(
    const CommitId& id) const {
  std::unordered_set<CommitId, lorimet::core::id::CommitIdHash> out;
  const Marks m = mark(id);
  if (m.unknown) {
    out.insert(id);
    return out;
  }
  // index_ maps each id to its number; this vector inverts it so that each marked number gives
  // back its id.
  std::vector<const CommitId*> by_number(parents_.size(), nullptr);
  for (const auto& [cid, n] : index_) by_number[n] = &cid;
  for (std::size_t i = 0; i < m.in.size(); ++i)
    if (m.in[i]) out.insert(*by_number[i]);
  return out;
}

std::optional<std::string> Ancestry::writer(const CommitId& id) const {
  const auto* c = find(id);
  if (!c) return std::nullopt;
  return writer_of(*c);
}

}  // namespace lorimet::exec
