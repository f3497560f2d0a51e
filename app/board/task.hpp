#pragma once
// Task records: the key and id rules, the task object as stored, the lenient readers every
// board operation uses on it, and the board's error type. Format: doc/formats.md#task-entries.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/board/plans/plan.hpp"
#include "core/entry.hpp"
#include "core/error.hpp"
#include "support/json.hpp"

namespace lorimet::board {

namespace json = support::json;

// Longest title and detail kept, in characters.
inline constexpr std::size_t kTitleChars = 200;
inline constexpr std::size_t kDetailChars = 2000;
// Longest task id, in bytes.
inline constexpr std::size_t kMaxIdBytes = 64;

// The failure of a board operation: a store error passed through unchanged, or a message.
struct BoardError {
  struct Engine {
    lorimet::core::error::Error error;
    bool operator==(const Engine&) const = default;
  };
  struct Message {
    std::string text;
    bool operator==(const Message&) const = default;
  };
  std::variant<Engine, Message> v;

  BoardError(Engine e) : v(std::move(e)) {}
  BoardError(Message m) : v(std::move(m)) {}
  BoardError(lorimet::core::error::Error e) : v(Engine{std::move(e)}) {}

  const lorimet::core::error::Error* engine() const { return std::get_if<Engine>(&v) ? &std::get<Engine>(v).error : nullptr; }
  const std::string* message() const { return std::get_if<Message>(&v) ? &std::get<Message>(v).text : nullptr; }
  // The engine error's own text, or the message.
  std::string to_string() const;
  bool operator==(const BoardError&) const = default;
};

template <class T>
using Result = std::expected<T, BoardError>;

// The store key of a board task: "{namespace}:task:{task id}". With an empty id, the prefix
// every task of the namespace is listed under.
std::string task_key(std::string_view ns, std::string_view task_id);

// 1 to 64 bytes of ASCII letters, digits, `.`, `_` and `-`; otherwise the id rule's message.
[[nodiscard]] Result<void> validate_id(std::string_view id);

// The text trimmed of white space at both ends and cut to its first `chars` characters.
std::string trim_cut(std::string_view text, std::size_t chars);
// A task's detail: trim_cut to 2,000 characters.
std::string clip(std::string_view text);

// The store value of a task object: compact JSON, importance 0.5, no embedding or expiry, and
// the writer (when given) as the only metadata.
lorimet::core::entry::Value value(const json::Value& task, std::optional<std::string_view> writer);

// Any bytes under a task key as a task object: a JSON object as it is, anything else (not JSON,
// JSON that is not an object, or nested too deep to read) as an open task titled with the text.
json::Value read_task(std::string_view bytes);

// The stored status with ASCII letters lower-cased; "open" when missing or not a string.
std::string status_of(const json::Value& task);
// How a stored status is compared: its ASCII letters lower-cased, other characters kept.
void lower_ascii(std::string& status);

// Lenient readers of stored fields.
// The string elements of "depends_on", in order; none when it is not an array.
std::vector<std::string> depends_of(const json::Value& task);
// "claims" when it is a non-negative integer, else 0.
std::uint64_t claims_of(const json::Value& task);

// Appends what a planned task adds to a task object: "depends_on" (when not empty), then, only
// with an acceptance command, "accept", "timeout_seconds" (when given) and "plan_file" (when
// given).
void plan_fields(json::Value& task, const board::plans::PlanTask& planned,
                 std::optional<std::string_view> plan_file);

// Task id -> its dependencies that are not done yet, for every task that is not done.
using Readiness = std::map<std::string, std::vector<std::string>, std::less<>>;

// Sets "ready" (and "blocked_by" when something blocks it) on a task view whose id is in the
// readiness map; a key already there keeps its place.
void annotate(json::Value& view, const Readiness& readiness);

}  // namespace lorimet::board
