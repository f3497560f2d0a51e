#pragma once
// Read views of one commit, rows of the branch list, and rows of a difference.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/commit.hpp"
#include "core/entry.hpp"
#include "core/id.hpp"

namespace lorimet::core::view {

// (key, entry) pairs as reads return them: keys copied, entries shared.
using KeyEntries = std::vector<std::pair<std::string, entry::EntryPtr>>;

// Walks `entries` from the first key not less than `prefix` while keys start with it, taking
// at most `limit` pairs when a limit is given.
KeyEntries list_prefix(const commit::EntryMap& entries, std::string_view prefix,
                       std::optional<std::size_t> limit);

// The bytes of the values in `entries`, added up without copying them: what an answer that
// carries them whole holds at least.
std::uint64_t value_bytes(const KeyEntries& entries);

// A shared reference to one commit. Its entries never change; holding a view keeps the commit
// and its map alive even after the commit leaves the database's commit map. Reads through a
// view never touch the access log.
class ReadView {
 public:
  explicit ReadView(commit::CommitPtr commit) : commit_(std::move(commit)) {}

  const commit::Commit& commit() const noexcept { return *commit_; }
  const commit::CommitPtr& commit_ptr() const noexcept { return commit_; }
  const id::CommitId& id() const noexcept { return commit_->id; }
  std::uint64_t seq() const noexcept { return commit_->seq; }
  const commit::EntryMap& entries() const noexcept { return commit_->entries; }

  // nullptr when the key is absent.
  entry::EntryPtr get(std::string_view key) const;
  KeyEntries list(std::string_view prefix, std::optional<std::size_t> limit) const {
    return list_prefix(commit_->entries, prefix, limit);
  }

  // The view's keys in ascending order, one at a time; take as many as needed.
  class KeyRange {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = std::string;
      using difference_type = std::ptrdiff_t;
      using pointer = const std::string*;
      using reference = const std::string&;
      iterator() = default;
      explicit iterator(commit::EntryMap::const_iterator it) : it_(it) {}
      reference operator*() const { return it_.key(); }
      pointer operator->() const { return &it_.key(); }
      iterator& operator++() { ++it_; return *this; }
      iterator operator++(int) { iterator t = *this; ++it_; return t; }
      friend bool operator==(const iterator& a, const iterator& b) { return a.it_ == b.it_; }
     private:
      commit::EntryMap::const_iterator it_;
    };
    explicit KeyRange(commit::CommitPtr c) : commit_(std::move(c)) {}
    iterator begin() const { return iterator(commit_->entries.begin()); }
    iterator end() const { return iterator(commit_->entries.end()); }
   private:
    commit::CommitPtr commit_;  // keeps the map alive while iterating
  };
  KeyRange keys() const { return KeyRange(commit_); }

 private:
  commit::CommitPtr commit_;
};

// One row of Db::branches.
struct BranchInfo {
  std::string name;
  id::CommitId head;
  std::uint64_t seq = 0;        // the head commit's sequence
  std::uint64_t key_count = 0;  // keys in the head commit's map
  id::CommitId forked_at;       // the commit the branch was created at
  bool is_default = false;
  friend bool operator==(const BranchInfo&, const BranchInfo&) = default;
};

enum class ChangeKind : std::uint8_t {
  Added = 0,    // the key exists in b only
  Removed = 1,  // the key exists in a only
  Changed = 2,  // in both, not content-equal
};

// One row of a difference taken from side a to side b.
struct Change {
  std::string key;
  ChangeKind kind = ChangeKind::Added;
  friend bool operator==(const Change&, const Change&) = default;
};

}  // namespace lorimet::core::view
