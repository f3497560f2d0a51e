#pragma once
// What a command line means once it is read: one `Command` (one variant per row of the command
// table, app/cli/command_table.hpp, in row order), the nested actions of `task`, `plan` and
// `autopilot`, and the persistence settings of the long-running subcommands. Plain values: a
// copy shares nothing with its source, `==` compares every field.
//
// Field names are the argument ids of the grammar (app/cli/tree.cpp) and the member names of
// the wire form (app/cli/wire.cpp); they are declared in that order. Values that other readers
// convert later stay text: `Put`'s `embedding` and `meta`, `Search`'s `embedding`, `Call`'s
// `arguments`.
// Fields with no command-line argument (`Put.source_hashes`, `Done.acceptance`, `Write.tasks`,
// `Write.plan_file`, `PersistArgs.ephemeral`/`data_dir`) stay empty after parsing; only the
// command runner or the wire form fills them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/board/plans/acceptance.hpp"
#include "app/board/plans/plan.hpp"
#include "app/cli/command_table.hpp"
#include "app/cli/options.hpp"
#include "support/json.hpp"
#include "support/json_read.hpp"

namespace lorimet::cli {

// Each type below has a JSON form (written and read in app/cli/wire.cpp): `to_json()` gives it
// and `T::from_json(reader)` reads one value at the reader's position, object or array form.
using JsonError = support::json_read::Error;

// `PersistArgs`, the persistence settings of `mcp`, `serve` and `crash-writer`, is declared with
// the other option sets in app/cli/options.hpp.

// The variants of the three action types and of `Command` share one shape: a struct per
// variant (an empty struct for a variant without fields) and a std::variant over them in
// declaration order, wrapped so that `Command{Command::Get{"k"}}` reads naturally.
// How a subcommand is run (the road column of the command table).
enum class Road : std::uint8_t { Data, Local, OwnStreams };

// The row of a command or action type: `word` (typed), `wire` (its wire name) and, for a
// subcommand, `road`. Defined only for the types of the command table's rows.
template <class T>
struct Row;

template <class Self, class... Alts>
struct Enumeration {
  using Variant = std::variant<Alts...>;
  Variant value;

  // The words and wire names of the variants, in variant order.
  static constexpr std::array<std::string_view, sizeof...(Alts)> kWords = {Row<Alts>::word...};
  static constexpr std::array<std::string_view, sizeof...(Alts)> kWireNames = {Row<Alts>::wire...};

  Enumeration() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Self> &&
             std::is_constructible_v<Variant, T &&>)
  Enumeration(T&& v) : value(std::forward<T>(v)) {}

  std::size_t index() const { return value.index(); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), value);
  }
  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit(std::forward<F>(f), value);
  }
  // The word and the wire name of the variant held: "add", "Add".
  std::string_view word() const { return kWords[index()]; }
  std::string_view wire_name() const { return kWireNames[index()]; }
  bool operator==(const Enumeration&) const = default;
};

#define LORIMET_ACTION_ROW(ns, T, word_)                 \
  template <>                                            \
  struct Row<ns::T> {                                    \
    static constexpr std::string_view word = word_;      \
    static constexpr std::string_view wire = #T;         \
  };
#define LORIMET_TASK_ACTION_ROW(T, word) LORIMET_ACTION_ROW(task_action, T, word)
#define LORIMET_PLAN_ACTION_ROW(T, word) LORIMET_ACTION_ROW(plan_action, T, word)
#define LORIMET_AUTOPILOT_ACTION_ROW(T, word) LORIMET_ACTION_ROW(autopilot_action, T, word)
#define LORIMET_TASK_ACTION_TYPE(T, word) , task_action::T
#define LORIMET_PLAN_ACTION_TYPE(T, word) , plan_action::T
#define LORIMET_AUTOPILOT_ACTION_TYPE(T, word) , autopilot_action::T
#define LORIMET_ACTION_ALIAS(ns, T) using T = ns::T;
#define LORIMET_TASK_ACTION_ALIAS(T, word) LORIMET_ACTION_ALIAS(task_action, T)
#define LORIMET_PLAN_ACTION_ALIAS(T, word) LORIMET_ACTION_ALIAS(plan_action, T)
#define LORIMET_AUTOPILOT_ACTION_ALIAS(T, word) LORIMET_ACTION_ALIAS(autopilot_action, T)

namespace task_action {
struct Add {
  std::string title;
  std::optional<std::string> id;
  std::optional<std::string> detail;
  std::vector<std::string> depends_on;
  std::optional<std::string> accept;
  std::optional<std::uint64_t> timeout_seconds;
  bool operator==(const Add&) const = default;
};
struct Claim {
  std::string id;
  std::uint64_t lease = 0;
  bool operator==(const Claim&) const = default;
};
struct Renew {
  std::string id;
  bool operator==(const Renew&) const = default;
};
struct Release {
  std::string id;
  bool operator==(const Release&) const = default;
};
struct Done {
  std::string id;
  std::optional<std::string> fork;
  std::optional<board::plans::Acceptance> acceptance;  // wire form only
  bool operator==(const Done&) const = default;
};
struct List {
  std::string status;
  bool operator==(const List&) const = default;
};
}  // namespace task_action

LORIMET_TASK_ACTIONS(LORIMET_TASK_ACTION_ROW)

struct TaskAction : Enumeration<TaskAction LORIMET_TASK_ACTIONS(LORIMET_TASK_ACTION_TYPE)> {
  using Enumeration::Enumeration;
  support::json::Value to_json() const;
  [[nodiscard]]
  static std::expected<TaskAction, JsonError> from_json(support::json_read::Reader& r);
  // The grammar of the actions (app/cli/tree.cpp): adds them to the parent subcommand as
  // nested subcommands; and reads the chosen one back out of the parent's matches.
  static grammar::Command& add_subcommands(grammar::Command& parent);
  [[nodiscard]] static std::expected<TaskAction, Error> from_matches(Matches& parent);
  LORIMET_TASK_ACTIONS(LORIMET_TASK_ACTION_ALIAS)
};

namespace plan_action {
struct Write {
  std::optional<std::string> file;
  std::optional<std::vector<board::plans::PlanTask>> tasks;  // wire form only
  std::optional<std::string> plan_file;               // wire form only
  bool operator==(const Write&) const = default;
};
struct Check {
  std::optional<std::string> file;
  bool operator==(const Check&) const = default;
};
struct Show {
  bool operator==(const Show&) const = default;
};
struct New {
  std::string template_;  // `template`
  std::optional<std::string> file;
  bool force = false;
  bool operator==(const New&) const = default;
};
struct Templates {
  bool operator==(const Templates&) const = default;
};
}  // namespace plan_action

LORIMET_PLAN_ACTIONS(LORIMET_PLAN_ACTION_ROW)

struct PlanAction : Enumeration<PlanAction LORIMET_PLAN_ACTIONS(LORIMET_PLAN_ACTION_TYPE)> {
  using Enumeration::Enumeration;
  support::json::Value to_json() const;
  [[nodiscard]]
  static std::expected<PlanAction, JsonError> from_json(support::json_read::Reader& r);
  // The grammar of the actions (app/cli/tree.cpp): adds them to the parent subcommand as
  // nested subcommands; and reads the chosen one back out of the parent's matches.
  static grammar::Command& add_subcommands(grammar::Command& parent);
  [[nodiscard]] static std::expected<PlanAction, Error> from_matches(Matches& parent);
  LORIMET_PLAN_ACTIONS(LORIMET_PLAN_ACTION_ALIAS)
};

namespace autopilot_action {
struct Status {
  bool operator==(const Status&) const = default;
};
struct On {
  bool operator==(const On&) const = default;
};
struct Off {
  bool operator==(const Off&) const = default;
};
struct Rules {
  bool operator==(const Rules&) const = default;
};
struct Check {
  std::string command;
  bool operator==(const Check&) const = default;
};
struct Hook {
  std::string client;
  bool operator==(const Hook&) const = default;
};
}  // namespace autopilot_action

LORIMET_AUTOPILOT_ACTIONS(LORIMET_AUTOPILOT_ACTION_ROW)

struct AutopilotAction
    : Enumeration<AutopilotAction LORIMET_AUTOPILOT_ACTIONS(LORIMET_AUTOPILOT_ACTION_TYPE)> {
  using Enumeration::Enumeration;
  support::json::Value to_json() const;
  [[nodiscard]]
  static std::expected<AutopilotAction, JsonError> from_json(support::json_read::Reader& r);
  // The grammar of the actions (app/cli/tree.cpp): adds them to the parent subcommand as
  // nested subcommands; and reads the chosen one back out of the parent's matches.
  static grammar::Command& add_subcommands(grammar::Command& parent);
  [[nodiscard]] static std::expected<AutopilotAction, Error> from_matches(Matches& parent);
  LORIMET_AUTOPILOT_ACTIONS(LORIMET_AUTOPILOT_ACTION_ALIAS)
};

// A source path -> its content hash (absent when the file could not be hashed), in the byte
// order of the paths.
using SourceHashes = std::map<std::string, std::optional<std::string>>;

namespace command {
// Data commands: the store operations a daemon runs.
struct Put {
  std::string key;
  std::string value;
  std::optional<float> importance;
  std::optional<std::string> embedding;
  std::optional<std::uint64_t> ttl_commits;
  std::vector<std::string> meta;
  std::vector<std::string> sources;
  std::optional<SourceHashes> source_hashes;  // wire form only
  std::optional<std::string> allow_secret;
  bool operator==(const Put&) const = default;
};
struct Get {
  std::string key;
  bool operator==(const Get&) const = default;
};
struct Del {
  std::string key;
  bool operator==(const Del&) const = default;
};
struct Ls {
  std::string prefix;
  std::optional<std::size_t> limit;
  bool full = false;
  bool operator==(const Ls&) const = default;
};
struct Search {
  std::string embedding;
  std::size_t k = 0;
  std::optional<std::string> prefix;
  bool operator==(const Search&) const = default;
};
struct Fork {
  std::string name;
  std::optional<std::string> from;
  std::optional<std::uint64_t> at_seq;
  bool operator==(const Fork&) const = default;
};
struct Merge {
  std::string source;
  std::optional<std::string> target;
  std::string policy;
  bool operator==(const Merge&) const = default;
};
struct Discard {
  std::string name;
  std::optional<std::string> lesson;
  std::optional<std::string> allow_secret;
  bool operator==(const Discard&) const = default;
};
struct Find {
  std::string text;
  std::size_t k = 0;
  std::optional<std::string> prefix;
  bool operator==(const Find&) const = default;
};
struct Task {
  TaskAction action;
  std::optional<std::string> namespace_;  // `namespace`
  std::optional<std::string> allow_secret;
  bool operator==(const Task&) const = default;
};
struct Plan {
  PlanAction action;
  std::optional<std::string> namespace_;  // `namespace`
  std::optional<std::string> allow_secret;
  bool operator==(const Plan&) const = default;
};
struct Facts {
  std::optional<std::string> prefix;
  std::optional<std::string> namespace_;
  bool operator==(const Facts&) const = default;
};
struct Maintain {
  std::string setting;
  std::optional<std::string> namespace_;
  bool operator==(const Maintain&) const = default;
};
struct Flags {
  std::optional<std::string> namespace_;
  bool operator==(const Flags&) const = default;
};
struct Lessons {
  std::optional<std::string> namespace_;
  bool operator==(const Lessons&) const = default;
};
struct Stats {
  std::optional<std::string> project;
  bool operator==(const Stats&) const = default;
};
struct Branches {
  bool operator==(const Branches&) const = default;
};
struct Log {
  std::optional<std::size_t> limit;
  bool graph = false;
  bool operator==(const Log&) const = default;
};
struct At {
  std::uint64_t seq = 0;
  std::optional<std::string> key;
  std::optional<std::string> prefix;
  bool full = false;
  bool operator==(const At&) const = default;
};
struct Diff {
  std::string a;
  std::string b;
  bool operator==(const Diff&) const = default;
};

// Local commands: the runner handles them itself.
struct Run {
  std::string script;
  bool operator==(const Run&) const = default;
};
struct Mcp {
  PersistArgs persist;
  std::optional<std::string> namespace_;
  bool operator==(const Mcp&) const = default;
};
struct Tools {
  std::string format;
  bool operator==(const Tools&) const = default;
};
struct Call {
  std::string tool;
  std::string arguments;  // JSON object text, as typed
  std::optional<std::string> namespace_;  // `namespace` of the call's session
  bool operator==(const Call&) const = default;
};
struct Init {
  bool dry_run = false;
  std::vector<std::string> client;
  std::string scope;
  bool project = false;
  bool all = false;
  bool remove = false;
  bool autopilot = false;
  bool operator==(const Init&) const = default;
};
struct Autopilot {
  AutopilotAction action;
  bool operator==(const Autopilot&) const = default;
};
struct Doctor {
  bool verbose = false;
  bool operator==(const Doctor&) const = default;
};
struct CrashWriter {
  PersistArgs persist;
  std::string progress;
  std::uint64_t limit = 0;
  bool operator==(const CrashWriter&) const = default;
};
struct Serve {
  PersistArgs persist;
  std::uint16_t port = 0;
  std::uint64_t session_timeout = 0;
  // The `lorimet demo` process this daemon serves: when it ends, the daemon stops and removes
  // the demo's throwaway directory.
  std::optional<std::uint64_t> demo_pid = std::nullopt;
  bool operator==(const Serve&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};
struct Completions {
  std::string shell;
  bool operator==(const Completions&) const = default;
};
struct Watch {
  std::optional<std::size_t> count;
  bool operator==(const Watch&) const = default;
};
struct Brain {
  bool no_open = false;
  bool operator==(const Brain&) const = default;
};
struct Demo {
  bool no_open = false;
  bool fast = false;
  bool exit = false;
  std::optional<std::string> agents;
  bool operator==(const Demo&) const = default;
};
}  // namespace command

#define LORIMET_COMMAND_ROW(T, word_, road_)              \
  template <>                                              \
  struct Row<command::T> {                                 \
    static constexpr std::string_view word = word_;        \
    static constexpr std::string_view wire = #T;           \
    static constexpr Road road = Road::road_;              \
  };
#define LORIMET_COMMAND_TYPE(T, word, road) , command::T
#define LORIMET_COMMAND_ALIAS(T, word, road) using T = command::T;
#define LORIMET_COMMAND_ROAD(T, word, road) Road::road,
LORIMET_COMMANDS(LORIMET_COMMAND_ROW)

struct Command : Enumeration<Command LORIMET_COMMANDS(LORIMET_COMMAND_TYPE)> {
  using Enumeration::Enumeration;
  LORIMET_COMMANDS(LORIMET_COMMAND_ALIAS)

  static constexpr std::size_t kVariants = std::variant_size_v<Variant>;
  // The road of each variant, in variant order.
  static constexpr std::array<Road, kVariants> kRoads = {LORIMET_COMMANDS(LORIMET_COMMAND_ROAD)};

  // The wire form: an object with one member named after the variant (a bare string for
  // `Branches` and `Stop`), every field written.
  support::json::Value to_json() const;
  // One command at the reader's position; nothing of a half-read command survives an error.
  [[nodiscard]] static std::expected<Command, JsonError> from_json(support::json_read::Reader& r);
  // A whole text holding one command and only white space around it; an error carries its
  // position.
  [[nodiscard]] static std::expected<Command, JsonError> from_json(std::string_view text);

  // The grammar (app/cli/tree.cpp): adds the subcommands to a host command in variant order;
  // and reads the chosen one back out of the host's matches.
  static grammar::Command& add_subcommands(grammar::Command& host);
  [[nodiscard]] static std::expected<Command, Error> from_matches(Matches& host);

  // An independent copy (the value semantics make every copy one; named for the callers that
  // change a copy before sending it).
  Command clone() const { return *this; }

  // The variant's name ("Put", "CrashWriter") and the subcommand word ("put", "crash-writer").
  std::string_view variant_name() const { return wire_name(); }
  std::string_view subcommand() const { return word(); }
  Road road() const { return kRoads[index()]; }
  // A store operation: what a daemon's /cli and a script run.
  bool is_data_command() const { return road() == Road::Data; }
};

// Why a command must not be sent to a daemon although its wire form can carry it, or nothing:
// a `Put` whose importance is not a finite number would arrive as `null` (read as none), so it
// is refused here with the store's own text, as the local road refuses it; and an
// --allow-secret override that this process's machine policy forbids is refused with the
// policy's text, since the daemon may run under another policy.
std::optional<std::string> unsendable(const Command& c);

// The variant names and subcommand words, in variant order.
inline constexpr const auto& kCommandNames = Command::kWireNames;
inline constexpr const auto& kSubcommandWords = Command::kWords;

}  // namespace lorimet::cli
