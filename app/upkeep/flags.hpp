#pragma once
// Flags: spots where shared memory has drifted, computed on demand and never stored.
//
//   scan           the whole-namespace pass: decisions recorded differently on different
//                  branches by different clients, near-identical sibling keys holding the same
//                  value, and facts drawn from the same files that say different things
//                  (at most 50 flags, in that order)
//   similar_to     after a write: near-identical sibling keys holding exactly the bytes written
//   conflicts_for  after a write: other branches where another client holds a different value
//   near / normal  the near-identity test of two keys and its normalisation
//   shown          a value's short display form
//
// They are the system's own looks: every entry is read through a view, so none of them notes
// a read in the memory budget's access log.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "core/error.hpp"
#include "core/view.hpp"
#include "support/json.hpp"

namespace lorimet::upkeep::flags {

inline constexpr std::size_t kMaxFlags = 50;
inline constexpr std::size_t kMaxDirectory = 2'000;  // larger directories skip the duplicate rule
inline constexpr std::size_t kSiblingRead = 2'001;
inline constexpr std::size_t kShownChars = 120;

inline constexpr std::string_view kLookDecisions =
    "Two clients decided differently on different branches; merge one way, or record why both "
    "stand.";
inline constexpr std::string_view kLookDuplicate =
    "The same value under two near-identical keys; keep one and delete the other.";
inline constexpr std::string_view kLookFacts =
    "Facts from exactly the same files say different things; check the files and keep the one "
    "that is true.";

// At most 50 flags (JSON objects, `kind` first and `look` last), or the store's error when the
// namespace listing or a branch's decision listing fails.
[[nodiscard]]
lorimet::core::error::Result<std::vector<support::json::Value>> scan(const lorimet::core::db::Db& db,
                                                                   std::string_view branch,
                                                                   std::string_view ns);
// The same scan of one commit of `branch` read already (the Brain's views); the other
// branches' decisions are read from their heads.
[[nodiscard]]
lorimet::core::error::Result<std::vector<support::json::Value>> scan_in(
    const lorimet::core::db::Db& db, const lorimet::core::view::ReadView& view,
    std::string_view branch, std::string_view ns);

// Sibling keys of `key` on `branch` (same directory) that are near-identical to it and hold
// exactly `value`, in key order. A failed read gives an empty list.
std::vector<std::string> similar_to(const lorimet::core::db::Db& db, std::string_view branch,
                                    std::string_view key, std::string_view value);

// {"branch", "by", "value"} for every other branch whose entry under `key` was written by a
// client other than `writer` and differs from this branch's bytes. Never fails.
std::vector<support::json::Value> conflicts_for(const lorimet::core::db::Db& db,
                                                std::string_view key, std::string_view branch,
                                                std::optional<std::string_view> writer);

// Whether two keys are near-identical: their last segments agree after normalising and
// dropping a trailing "s", or (segments of 8+ characters) lie within edit distance 2.
bool near(std::string_view a, std::string_view b);
// Drops spaces, hyphens, full stops and underscores; lower-cases the rest (full mapping).
std::string normal(std::string_view text);
// Lossy UTF-8, cut to 120 characters, "…" appended when longer.
std::string shown(std::string_view bytes);

// The text before a key's last colon (empty without a colon), and the text after it.
std::string_view directory_of(std::string_view key);
std::string_view last_segment(std::string_view key);

}  // namespace lorimet::upkeep::flags
