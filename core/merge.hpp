#pragma once
// Merging one branch into another: policies, the three-way plan and what a merge did.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/commit.hpp"
#include "core/entry.hpp"
#include "core/id.hpp"

namespace lorimet::core::merge {

// How a merge treats a conflicting key.
class MergePolicy {
 public:
  enum Kind : std::uint8_t {
    Fail,    // any conflict refuses the merge; nothing changes
    Ours,    // the target's entry stays; the key is reported
    Theirs,  // the source's state is taken; the key is reported
  };
  constexpr MergePolicy(Kind k) noexcept : k_(k) {}
  constexpr Kind kind() const noexcept { return k_; }

  // "fail", "ours" or "theirs" after lowering ASCII letters only; anything else (including
  // surrounding blanks) gives nothing.
  static std::optional<MergePolicy> parse(std::string_view text);
  // The policy's name, as in merge commit messages.
  std::string_view text() const noexcept;

  friend constexpr bool operator==(MergePolicy a, MergePolicy b) noexcept { return a.k_ == b.k_; }

 private:
  Kind k_;
};

enum class MergeKind : std::uint8_t { UpToDate, FastForward, Merged };

// "up-to-date", "fast-forward" or "merged".
std::string_view to_text(MergeKind kind) noexcept;

// The result of a successful merge.
struct MergeOutcome {
  MergeKind kind = MergeKind::UpToDate;
  std::vector<std::string> changed;    // keys whose state on the target changed, in key order
  std::vector<std::string> conflicts;  // conflicting keys, in key order
  id::CommitId head;                   // the target's head afterwards
  std::string source;
  std::string target;
  id::CommitId base;                   // the common ancestor found
};

// Ops (Put and Delete only) and conflicts, both in ascending key order.
struct MergePlan {
  std::vector<entry::Op> ops;
  std::vector<std::string> conflicts;
};

// The three-way plan, per key changed by theirs (T) relative to base (B), with ours O:
// O equal to B -> take theirs; O equal to T -> nothing; else a conflict (theirs: take theirs).
// Equality is Entry::content_eq, absent equal only to absent; a null entry in `base` equals
// nothing (see merge_base_of). Walks only the subtrees in which base and theirs differ:
// O(changes * log n).
MergePlan plan_merge(const commit::EntryMap& base, const commit::EntryMap& ours,
                     const commit::EntryMap& theirs, MergePolicy policy);

// The base map of a merge whose heads have these lowest common ancestors (one or more): each
// key's entry where they all agree (content-equal, or all absent), a null entry where they do
// not. plan_merge then leaves such a key alone when ours and theirs are content-equal and
// reports a conflict otherwise. O(differences between them * log n).
commit::EntryMap merge_base_of(std::span<const commit::CommitPtr> bases);

}  // namespace lorimet::core::merge
