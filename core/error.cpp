/*
 * Turns each engine error into its display text. Error::to_string visits the held alternative with
 * one lambda per variant. The stream operator and the fmt formatter both print that same text.
 */
#include "core/error.hpp"

#include <ostream>

#include <fmt/format.h>

#include "support/display.hpp"

namespace lorimet::core::error {

namespace {

// Merges the lambdas into one callable whose operator() overloads are theirs, so std::visit calls
// the one taking the held alternative; leaving out a lambda for any variant stops the visit from
// compiling.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

// All texts of the engine's errors, side by side.
std::string Error::to_string() const {
  // Every lambda returns std::string, which std::visit needs so that all alternatives give one
  // result type.
  return std::visit(
      Overloaded{
          [](const NoSuchBranch& e) { return fmt::format("no such branch: {}", e.name); },
          [](const BranchExists& e) { return fmt::format("branch already exists: {}", e.name); },
          [](const CannotDiscardDefault& e) {
            return fmt::format("the default branch `{}` cannot be discarded", e.name);
          },
          [](const NoSuchCommit& e) { return fmt::format("no such commit: {}", e.id); },
          [](const InvalidCommitId& e) {
            return fmt::format("not a valid commit id: {}", e.text);
          },
          [](const NoCommitAtSeq& e) {
            return fmt::format("branch `{}` has no commit at seq {} (head is at seq {})", e.branch,
                               e.requested, e.head);
          },
          [](const KeyTooLong& e) {
            // The limit comes from kMaxKeyBytes rather than from the error itself; a 2000-byte key
            // reads "key is 2000 bytes, maximum is 1024 bytes".
            return fmt::format("key is {} bytes, maximum is {} bytes", e.length, kMaxKeyBytes);
          },
          [](const EmptyKey&) { return std::string("key is empty"); },
          [](const BadImportance& e) {
            return fmt::format("importance must be in [0, 1] and not NaN, got {}",
                               lorimet::support::display::f32(e.importance));
          },
          [](const DimensionMismatch& e) {
            return fmt::format("embedding has {} dimensions, this database uses {}", e.got,
                               e.expected);
          },
          [](const EmptyEmbedding&) { return std::string("embedding is empty"); },
          [](const BranchMoved& e) {
            return fmt::format("branch `{}` moved from {} to {} while the transaction was open",
                               e.branch, e.expected, e.found);
          },
          [](const MergeConflict& e) {
            // The keys are joined with ", " in the order they are stored, so keys {"a","b"} read
            // "merge has 2 conflicting key(s): a, b".
            return fmt::format("merge has {} conflicting key(s): {}", e.keys.size(),
                               fmt::join(e.keys, ", "));
          },
          [](const NoCommonAncestor& e) {
            return fmt::format("branches `{}` and `{}` have no common ancestor", e.source,
                               e.target);
          },
          [](const InvalidBranchName& e) {
            return fmt::format(
                "invalid branch name `{}`: use 1-255 bytes of printable, non-whitespace UTF-8",
                e.name);
          },
          [](const Journal& e) { return e.text; },
          [](const QueryDimensionMismatch& e) {
            return fmt::format("query vector has {} dimensions, this database uses {}", e.got,
                               e.expected);
          },
          [](const FoldedHistory& e) {
            // With a commit id the text names that commit by its hex form; without one it names
            // the branch and the oldest sequence it keeps. Both paths return std::string, so the
            // lambda has one deduced return type.
            if (e.commit)
              return fmt::format("commit {} was folded into the snapshot: its place in the history "
                                 "is kept, what it held is not (retention {})",
                                 e.commit->to_hex(), e.retention);
            return fmt::format(
                "branch `{}` keeps history from seq {}; older commits were folded into the "
                "snapshot (retention {})",
                e.branch, e.kept_from, e.retention);
          },
          [](const OverBudget& e) {
            return fmt::format(
                "the entry for `{}` takes {} bytes, more than the memory budget of {} bytes",
                e.key, e.size, e.budget);
          },
      },
      v_);
}

// Streaming an Error writes exactly the text that to_string builds.
std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.to_string(); }

}  // namespace lorimet::core::error
