#pragma once
// Plans: a list of tasks with dependencies and acceptance commands, as a project keeps it in
// its repository (`lorimet-plan.toml`) and as tools and the command wire form carry it (JSON).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/json_read.hpp"

namespace lorimet::board::plans {

// One planned task. The same record everywhere: plan files, templates, the task tool's `plan`
// action and the board's `add`.
struct PlanTask {
  std::string id{};
  std::string title{};
  std::optional<std::string> detail{};
  std::vector<std::string> depends_on{};  // in the order written
  std::optional<std::string> accept{};    // shell command that exits 0 when the task is done
  std::optional<std::uint64_t> timeout_seconds{};

  bool operator==(const PlanTask&) const = default;
};

// A whole plan file.
struct PlanFile {
  std::optional<std::string> description;
  std::vector<PlanTask> task;

  bool operator==(const PlanFile&) const = default;
};

// Plan files and templates are small; anything larger than this is refused unread.
inline constexpr std::uint64_t kMaxPlanFileBytes = 4u << 20;

// The whole content of a regular file as UTF-8 text, or "cannot read {path}: {reason}".
// A fifo, device or directory is refused without blocking.
[[nodiscard]] std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// The tasks of a plan file's text, in file order: TOML read, each `accept` trimmed (blank
// means none), then the shape check. Errors: "the plan does not parse: ..." or the shape
// check's message.
[[nodiscard]] std::expected<std::vector<PlanTask>, std::string> parse(std::string_view text);

// The TOML text read as a PlanFile, nothing trimmed or checked (for templates, which keep the
// description). Errors are the reader's text with its position, without the "does not parse"
// prefix.
[[nodiscard]] std::expected<PlanFile, std::string> read_toml(std::string_view text);

// JSON form: `id`, `title`, then `detail`, `depends_on` (when not empty), `accept`,
// `timeout_seconds`, each only when present.
support::json::Value to_json(const PlanTask& task);
support::json::Value to_json(const std::vector<PlanTask>& tasks);

// JSON readers. From text a key given twice in one object is refused; a parsed value is read
// through its compact text, so both paths give the same results and the same messages.
[[nodiscard]] std::expected<PlanTask, std::string> task_from_json(std::string_view text);
[[nodiscard]]
std::expected<std::vector<PlanTask>, std::string> tasks_from_json(std::string_view text);
[[nodiscard]]
std::expected<PlanTask, std::string> task_from_value(const support::json::Value& value);
[[nodiscard]]
std::expected<std::vector<PlanTask>, std::string> tasks_from_value(
    const support::json::Value& value);

// The record those readers use (object form only, unknown members refused), found by the shared
// reader through argument-dependent lookup.
const support::json_read::Record<PlanTask>& json_record(std::type_identity<PlanTask>);

}  // namespace lorimet::board::plans
