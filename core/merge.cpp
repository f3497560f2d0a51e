/*
 * Builds three-way merge plans over entry maps, the base map used when two heads have several
 * lowest common ancestors, and the text forms of policies and merge kinds. plan_merge visits only
 * the keys where base and theirs differ and compares ours with each side through same_opt.
 * merge_base_of clears every key on which the ancestors disagree.
 */
#include "core/merge.hpp"

namespace lorimet::core::merge {

namespace {

// Pointer identity is checked first, so a shared entry needs no content comparison; two null
// pointers count as the same.
bool same(const entry::EntryPtr& a, const entry::EntryPtr& b) {
  return a == b || (a && b && a->content_eq(*b));
}

// Absent matches only absent: if ours lacks a key that theirs deleted, this returns true and
// nothing is planned.
bool same_opt(const entry::EntryPtr* a, const entry::EntryPtr* b) {
  if (!a || !b) return a == b;
  return same(*a, *b);
}

}  // namespace

std::optional<MergePolicy> MergePolicy::parse(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "fail") return MergePolicy(Fail);
  if (lower == "ours") return MergePolicy(Ours);
  if (lower == "theirs") return MergePolicy(Theirs);
  return std::nullopt;
}

std::string_view MergePolicy::text() const noexcept {
  switch (k_) {
    case Fail: return "fail";
    case Ours: return "ours";
    case Theirs: return "theirs";
  }
  // Reached only when k_ holds a value outside the enum, which falls back to the Fail name.
  return "fail";
}

std::string_view to_text(MergeKind kind) noexcept {
  switch (kind) {
    case MergeKind::UpToDate: return "up-to-date";
    case MergeKind::FastForward: return "fast-forward";
    case MergeKind::Merged: return "merged";
  }
  return "merged";
}

MergePlan plan_merge(const commit::EntryMap& base, const commit::EntryMap& ours,
                     const commit::EntryMap& theirs, MergePolicy policy) {
  MergePlan plan;
  // A key theirs left content-equal to base needs nothing, so only the keys where base and
  // theirs differ are visited.
  commit::EntryMap::diff(
      base, theirs, same,
      [&](std::string_view key, const entry::EntryPtr* b, const entry::EntryPtr* t) {
        const entry::EntryPtr* o = ours.find(key);
        auto take_theirs = [&] {
          if (t) {
            plan.ops.emplace_back(entry::Op::Put{std::string(key), entry::Value::from(**t)});
          } else {
            plan.ops.emplace_back(entry::Op::Delete{std::string(key)});
          }
        };
        // Ours left the key as in base, so theirs' change is applied; under the Ours policy a
        // conflict is listed but adds no op.
        if (same_opt(o, b)) {
          take_theirs();
        } else if (same_opt(o, t)) {
          // both sides made the same change
        } else {
          plan.conflicts.emplace_back(key);
          if (policy.kind() == MergePolicy::Theirs) take_theirs();
        }
      });
  return plan;
}

commit::EntryMap merge_base_of(std::span<const commit::CommitPtr> bases) {
  // bases must hold at least one commit, since front() is read unchecked.
  commit::EntryMap out = bases.front()->entries;
  // Any key that differs between the first base and another base becomes null, while keys on which
  // all bases agree keep the first base's entry.
  for (const commit::CommitPtr& other : bases.subspan(1)) {
    commit::EntryMap::diff(bases.front()->entries, other->entries, same,
                           [&](std::string_view key, const entry::EntryPtr*, const entry::EntryPtr*) {
                             out.set(key, nullptr);
                           });
  }
  return out;
}

}  // namespace lorimet::core::merge
