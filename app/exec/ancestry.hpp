#pragma once
// The commit graph of one `branches` command: how far each branch has moved from the default
// one, and who wrote a head. Commits are numbered densely once; walks keep their own stack
// over those numbers, so a long history costs no recursion and no hashing per step.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/commit.hpp"
#include "core/id.hpp"

namespace lorimet::exec {

class Ancestry {
 public:
  static Ancestry of(const std::vector<lorimet::core::commit::CommitPtr>& commits);

  // The id and every commit reachable from it through parents. An id not held is in the set
  // but adds nothing.
  std::unordered_set<lorimet::core::id::CommitId, lorimet::core::id::CommitIdHash> ancestors(
      const lorimet::core::id::CommitId& id) const;
  // (commits a reaches that b does not, commits b reaches that a does not).
  std::pair<std::uint64_t, std::uint64_t> ahead_behind(const lorimet::core::id::CommitId& a,
                                                       const lorimet::core::id::CommitId& b) const;
  // The ancestors of one id marked once (the default head's), to compare many heads with.
  struct Marks {
    std::vector<bool> in;  // by dense index
    std::optional<lorimet::core::id::CommitId> unknown;  // the id itself, when the lookup lacks it
    std::uint64_t count = 0;
  };
  Marks mark(const lorimet::core::id::CommitId& id) const;
  std::pair<std::uint64_t, std::uint64_t> ahead_behind(const lorimet::core::id::CommitId& a,
                                                       const Marks& b) const;
  std::optional<std::string> writer(const lorimet::core::id::CommitId& id) const;
  const lorimet::core::commit::Commit* find(const lorimet::core::id::CommitId& id) const;

 private:
  std::vector<lorimet::core::commit::CommitPtr> commits_;
  std::unordered_map<lorimet::core::id::CommitId, std::uint32_t, lorimet::core::id::CommitIdHash> index_;
  // Every commit, and every parent id a commit names, numbered densely; parents by number (a
  // parent the lookup lacks has a number but no commit and no parents of its own).
  std::vector<std::vector<std::uint32_t>> parents_;
  std::optional<std::uint32_t> number(const lorimet::core::id::CommitId& id) const;
};

}  // namespace lorimet::exec
