#pragma once
// The command executor: one parsed data command run against one branch of a store, answered as
// text lines for a person and a JSON value for a program. The daemon's /cli route, an
// ephemeral run and each line of a batch script all come through execute_in, so a command
// means the same on every road; only the Context differs.
#include <algorithm>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/cli/command.hpp"
#include "app/tools/shared.hpp"
#include "core/commit.hpp"
#include "core/db.hpp"
#include "core/error.hpp"
#include "core/id.hpp"
#include "core/view.hpp"
#include "support/json.hpp"
#include "support/unicode.hpp"

namespace lorimet::exec {

using support::json::Value;

// The result of one command: lines (without line ends, possibly none) and the JSON value,
// an object whose first member `op` names the command.
struct Outcome {
  std::vector<std::string> lines;
  Value json;
  static Outcome line(std::string text, Value json);
};

// The failure of one command: the store's own error unchanged, or a message. Its text is the
// text alone: no prefix, no line end.
class ExecError {
 public:
  struct Message {
    std::string text;
    bool operator==(const Message&) const = default;
  };
  using Store = lorimet::core::error::Error;
  std::variant<Store, Message> v;

  ExecError(Store e) : v(std::move(e)) {}
  ExecError(Message m) : v(std::move(m)) {}
  static ExecError message(std::string text) { return Message{std::move(text)}; }
  std::string text() const;
  bool operator==(const ExecError&) const = default;
};

template <class T>
using Result = std::expected<T, ExecError>;

// What a command needs besides the store and the branch.
struct Context {
  std::string namespace_;
  std::optional<std::string> writer;
  std::optional<std::filesystem::path> project_root;
  std::shared_ptr<tools::Shared> shared;
  // A listing (`ls`, `at` without a key) is made with each value folded onto one line and cut
  // to this many characters, as a terminal shows it, instead of whole; none: whole.
  std::optional<std::size_t> cut = std::nullopt;
  // For tests only: when set, sees the name and the exact arguments (`branch` included) of each
  // tool call just before the tool runs. It changes nothing about the call.
  std::function<void(std::string_view name, const Value& arguments)> observe_tool_call = {};

  // Runs a memory tool in process, exactly as an agent's call would reach it: `branch` is set
  // in the arguments, a fresh session gets this context's namespace, shared state, project
  // root and writer ("lorimet-cli" when none) and the session id "cli".
  [[nodiscard]]
  Result<Value> tool(lorimet::core::db::Db db, const std::string& branch,
                     std::string_view name, Value arguments) const;
};

// Runs one command on `branch`. Local commands are refused with their texts.
[[nodiscard]]
Result<Outcome> execute_in(lorimet::core::db::Db db, const std::string& branch,
                           const cli::Command& command, const Context& context);

// What a command acts on, for the daemon's event: the target (key, prefix or task key) and the
// branch text the event shows.
struct Target {
  std::optional<std::string> target;
  std::string branch;
  bool operator==(const Target&) const = default;
};
Target target(const cli::Command& command, const std::string& branch);

// The first 12 hex digits of a commit id.
std::string short_id(const lorimet::core::id::CommitId& id);
// The text elements of a list joined as "a, b and c"; empty for anything else.
std::string join_keys(const Value& value);
// The writer recorded on a commit: the `lorimet.by` metadata of its first put that has one.
std::optional<std::string> writer_of(const lorimet::core::commit::Commit& commit);
// The widest of `texts`, in characters.
template <class Range, class Text>
std::size_t widest(const Range& items, Text text_of) {
  std::size_t width = 0;
  for (const auto& item : items) width = std::max(width, support::unicode::scalar_count(text_of(item)));
  return width;
}
// One line per entry: the key padded (in characters) to the widest key, two blanks, the value.
std::vector<std::string> key_value_lines(const lorimet::core::view::KeyEntries& entries);
// The same lines from a listing's JSON value (its `keys`: objects with `key` and `value`), for
// a client that was sent the value alone.
std::vector<std::string> key_value_lines(const Value& keys);

// The description of the whole store's history that `log --graph` carries: the first `limit`
// commits (40 when none) in drawing order, how many are omitted, the branches, and the
// remembered discards with the last lesson left about each name. Never fails.
Value history(const lorimet::core::db::Db& db, std::optional<std::size_t> limit);

// An entry's value bytes as text, invalid UTF-8 replaced by U+FFFD.
std::string value_text(const lorimet::core::entry::Entry& e);

}  // namespace lorimet::exec
