#pragma once
// The one error type of the storage engine: nineteen variants, each with its own text.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/id.hpp"

namespace lorimet::core::error {

// Longest key a put or delete accepts, in bytes.
inline constexpr std::size_t kMaxKeyBytes = 1024;

// Every fallible engine operation returns its result or one of these. The variants are plain
// data; match on them with get_if / holds / kind, or std::visit over variant().
class Error {
 public:
  struct NoSuchBranch { std::string name; bool operator==(const NoSuchBranch&) const = default; };
  struct BranchExists { std::string name; bool operator==(const BranchExists&) const = default; };
  struct CannotDiscardDefault {
    std::string name;
    bool operator==(const CannotDiscardDefault&) const = default;
  };
  struct NoSuchCommit { id::CommitId id; bool operator==(const NoSuchCommit&) const = default; };
  struct InvalidCommitId {
    std::string text;
    bool operator==(const InvalidCommitId&) const = default;
  };
  struct NoCommitAtSeq {
    std::string branch;
    std::uint64_t requested = 0;
    std::uint64_t head = 0;
    bool operator==(const NoCommitAtSeq&) const = default;
  };
  struct KeyTooLong { std::uint64_t length = 0; bool operator==(const KeyTooLong&) const = default; };
  struct EmptyKey { bool operator==(const EmptyKey&) const = default; };
  struct BadImportance {
    float importance = 0;
    bool operator==(const BadImportance&) const = default;
  };
  struct DimensionMismatch {
    std::uint64_t expected = 0;  // the database's dimension
    std::uint64_t got = 0;       // the embedding's length
    bool operator==(const DimensionMismatch&) const = default;
  };
  struct EmptyEmbedding { bool operator==(const EmptyEmbedding&) const = default; };
  struct BranchMoved {
    std::string branch;
    id::CommitId expected;
    id::CommitId found;
    bool operator==(const BranchMoved&) const = default;
  };
  struct MergeConflict {
    std::vector<std::string> keys;  // in key order
    bool operator==(const MergeConflict&) const = default;
  };
  struct NoCommonAncestor {
    std::string source;
    std::string target;
    bool operator==(const NoCommonAncestor&) const = default;
  };
  struct InvalidBranchName {
    std::string name;
    bool operator==(const InvalidBranchName&) const = default;
  };
  struct Journal { std::string text; bool operator==(const Journal&) const = default; };
  struct QueryDimensionMismatch {
    std::uint64_t expected = 0;  // the database's dimension
    std::uint64_t got = 0;       // the query's length
    bool operator==(const QueryDimensionMismatch&) const = default;
  };
  // A read, history or fork before the oldest commit the branch keeps: older ones were folded
  // into the snapshot. With `commit`, a commit named by its id whose contents were folded away
  // (its place in the history is kept).
  struct FoldedHistory {
    FoldedHistory() = default;
    FoldedHistory(std::string b, std::uint64_t from, std::uint64_t r,
                  std::optional<id::CommitId> c = std::nullopt)
        : branch(std::move(b)), kept_from(from), retention(r), commit(c) {}
    std::string branch;
    std::uint64_t kept_from = 0;  // the oldest sequence the branch keeps
    std::uint64_t retention = 0;
    std::optional<id::CommitId> commit;
    bool operator==(const FoldedHistory&) const = default;
  };
  // A put under a memory budget whose own entry takes more than the whole budget.
  struct OverBudget {
    std::string key;
    std::uint64_t size = 0;    // the entry's accounted size
    std::uint64_t budget = 0;  // the memory budget
    bool operator==(const OverBudget&) const = default;
  };

  // The alternatives in their fixed order; the index is the variant's number.
  using Variant = std::variant<NoSuchBranch, BranchExists, CannotDiscardDefault, NoSuchCommit,
                               InvalidCommitId, NoCommitAtSeq, KeyTooLong, EmptyKey,
                               BadImportance, DimensionMismatch, EmptyEmbedding, BranchMoved,
                               MergeConflict, NoCommonAncestor, InvalidBranchName, Journal,
                               QueryDimensionMismatch, FoldedHistory, OverBudget>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&> &&
             (!std::is_same_v<std::remove_cvref_t<T>, Error>)
  Error(T&& alternative) : v_(std::forward<T>(alternative)) {}

  std::size_t index() const noexcept { return v_.index(); }
  const Variant& variant() const noexcept { return v_; }
  template <class T>
  bool holds() const noexcept { return std::holds_alternative<T>(v_); }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&v_); }

  // The error's text (its display form).
  std::string to_string() const;

  bool operator==(const Error&) const = default;

 private:
  Variant v_;
};

std::ostream& operator<<(std::ostream& os, const Error& e);

// What every fallible engine operation returns.
template <class T>
using Result = std::expected<T, Error>;

}  // namespace lorimet::core::error

template <>
struct fmt::formatter<lorimet::core::error::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const lorimet::core::error::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
