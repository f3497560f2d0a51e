#pragma once
// Handoff notes: where the work in a project stands, left by one agent for the next. Each
// "lorimet_handoff" call stores one note under "{namespace}:handoff:{number}" (eight digits at
// least, zero-padded); earlier notes stay as history. The briefing reads the latest one back.
//
// Stored value: compact JSON {"summary", "done", "next", "blockers", "questions"}, all five
// keys always, in that order; importance 0.9; "lorimet.by" when the writer is known.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/tools/session.hpp"
#include "core/entry.hpp"
#include "core/id.hpp"

namespace lorimet::tools::handoff {

inline constexpr float kNoteImportance = 0.9f;
// Strings a read-back list keeps; the rest are only counted.
inline constexpr std::size_t kListItems = 10;

// Serialises every note write in the process, from the listing to the put, so that two notes
// written at once never get the same number.
inline std::mutex note_number_mutex;

// One note as the tool receives it.
struct Handoff {
  std::string summary;
  std::vector<std::string> done;
  std::vector<std::string> next;
  std::vector<std::string> blockers;
  std::vector<std::string> questions;
};

struct Written {
  std::string key;
  std::uint64_t number = 0;
  lorimet::core::id::CommitId commit;
};

// "{ns}:handoff:"
std::string note_prefix(std::string_view ns);

// The number of a key under `prefix` whose remainder is one or more ASCII digits (leading zeros
// allowed) that fit in 64 bits; nullopt for any other key.
std::optional<std::uint64_t> note_number(std::string_view key, std::string_view prefix);

// Stores the note as the next number of `ns` on `branch` (one commit). Fails with the store's
// error, or with a message when the highest possible number is already taken (the next would
// wrap around and overwrite an earlier note).
[[nodiscard]]
dispatch::Result<Written> write(lorimet::core::db::Db& db, std::string_view branch,
                                std::string_view ns, const Handoff& note,
                                std::optional<std::string_view> writer);

// A read-back list: at most 10 strings (each clipped) and the count of further strings.
struct Items {
  std::vector<std::string> items;
  std::uint64_t omitted = 0;
};

// A stored note read back for a briefing.
struct HandoffView {
  std::string key;
  std::optional<std::string> summary;  // absent when an object has no string "summary"
  Items done, next, blockers, questions;
  std::optional<std::string> by;
};

// Never fails: bytes that are not UTF-8 are read with replacements; a value that is not a JSON
// object becomes the (clipped) summary, with empty lists.
HandoffView read_note(std::string_view key, const lorimet::core::entry::Entry& entry,
                      bool& clipped);

// The "lorimet_handoff" handler.
[[nodiscard]]
dispatch::Result<support::json::Value> handoff_tool(dispatch::Session& s,
                                                    const std::string& branch,
                                                    const dispatch::Args& args);

}  // namespace lorimet::tools::handoff
