/*
 * Reads plans from TOML or JSON text into PlanTask records and writes them back as JSON. TOML goes
 * through toml++ into a table, then toml_plan and toml_task walk its keys in document order,
 * stopping at the first wrong type, negative integer or unknown key. parse then trims each
 * acceptance command and runs the shape check. JSON goes through the shared reader, which finds
 * the PlanTask record by argument-dependent lookup; an already parsed value is turned back into
 * compact text so both paths read alike.
 */
#include "app/board/plans/plan.hpp"

#include <array>
#include <span>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "app/board/plans/checks.hpp"
#include "app/guard/toml_errors.hpp"
#include "support/de_error.hpp"
#include "support/fs.hpp"
#include "support/json_read.hpp"
#include "support/os_error.hpp"
#include "support/unicode.hpp"

namespace lorimet::board::plans {

namespace {

namespace de = support::de;
namespace jr = support::json_read;

constexpr std::array<std::string_view, 2> kFileKeys = {"description", "task"};
constexpr std::array<std::string_view, 6> kTaskKeys = {"id",         "title",  "detail",
                                                       "depends_on", "accept", "timeout_seconds"};

using Fault = std::unexpected<std::string>;

Fault type_fault(const toml::node& node, std::string_view expected) {
  return Fault(guard::toml_errors::type_error(node, expected));
}

// Only a TOML string is taken; an integer or any other value is a type error for that node, not
// converted to text.
std::expected<std::string, std::string> toml_string(const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  return type_fault(node, "a string");
}

std::expected<std::vector<std::string>, std::string> toml_strings(const toml::node& node) {
  const auto* array = node.as_array();
  if (!array) return type_fault(node, "a sequence");
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const auto& element : *array) {
    auto s = toml_string(element);
    if (!s) return Fault(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

// toml++ stores integers as signed 64-bit, so 0 up to that type's maximum is accepted and a value
// such as -5 is refused as an invalid u64.
std::expected<std::uint64_t, std::string> toml_u64(const toml::node& node) {
  const auto* integer = node.as_integer();
  if (!integer) return type_fault(node, "u64");
  const std::int64_t v = integer->get();
  if (v < 0)
    return Fault(
        guard::toml_errors::at(de::invalid_value(de::Unexpected::signed_int(v), "u64"), node));
  return static_cast<std::uint64_t>(v);
}

std::string unknown(const toml::key& key, std::span<const std::string_view> keys) {
  return guard::toml_errors::at(de::unknown_field(key.str(), keys), key.source());
}

std::expected<PlanTask, std::string> toml_task(const toml::node& node) {
  const auto* table = node.as_table();
  if (!table) return type_fault(node, "struct PlanTask");
  PlanTask task;
  bool has_id = false, has_title = false;
  // Keys are taken in the order written, so the first bad one in the file is the one reported.
  for (const auto& [key, value] : guard::toml_errors::in_document_order(*table)) {
    const std::string_view name = key->str();
    std::expected<void, std::string> ok;
    // One helper serves the required strings and the optional ones alike, since `auto&` binds a
    // std::string or an optional of one.
    auto take_string = [&](auto& slot) -> std::expected<void, std::string> {
      auto s = toml_string(*value);
      if (!s) return Fault(std::move(s.error()));
      slot = std::move(*s);
      return {};
    };
    if (name == "id") {
      ok = take_string(task.id);
      has_id = true;
    } else if (name == "title") {
      ok = take_string(task.title);
      has_title = true;
    } else if (name == "detail") {
      ok = take_string(task.detail);
    } else if (name == "accept") {
      ok = take_string(task.accept);
    } else if (name == "depends_on") {
      auto list = toml_strings(*value);
      if (!list) return Fault(std::move(list.error()));
      task.depends_on = std::move(*list);
    } else if (name == "timeout_seconds") {
      auto t = toml_u64(*value);
      if (!t) return Fault(std::move(t.error()));
      task.timeout_seconds = *t;
    } else {
      return Fault(unknown(*key, kTaskKeys));
    }
    if (!ok) return Fault(std::move(ok.error()));
  }
  // A missing id is reported before a missing title; the other keys are optional and stay empty
  // when absent.
  if (!has_id) return Fault(guard::toml_errors::at(de::missing_field("id"), node));
  if (!has_title) return Fault(guard::toml_errors::at(de::missing_field("title"), node));
  return task;
}

std::expected<PlanFile, std::string> toml_plan(const toml::table& root) {
  PlanFile file;
  for (const auto& [key, value] : guard::toml_errors::in_document_order(root)) {
    const std::string_view name = key->str();
    if (name == "description") {
      auto s = toml_string(*value);
      if (!s) return Fault(std::move(s.error()));
      file.description = std::move(*s);
    } else if (name == "task") {
      // `task` must be an array, as `[[task]]` tables produce; a single `[task]` table is a type
      // error. Elements are read in order and the first bad one fails the whole file.
      const auto* array = value->as_array();
      if (!array) return type_fault(*value, "a sequence");
      for (const auto& element : *array) {
        auto task = toml_task(element);
        if (!task) return Fault(std::move(task.error()));
        file.task.push_back(std::move(*task));
      }
    } else {
      return Fault(unknown(*key, kFileKeys));
    }
  }
  return file;
}

}  // namespace

// The path is shown through lossy UTF-8 so any path prints; read_regular applies the size cap, and
// text that is not UTF-8 is refused after reading.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  auto fail = [&](std::string_view why) {
    return Fault(fmt::format("cannot read {}: {}", support::unicode::lossy_utf8(path.native()),
                             why));
  };
  auto bytes = support::fs::read_regular(path, kMaxPlanFileBytes);
  if (!bytes) return fail(bytes.error());
  if (!support::unicode::valid_utf8(*bytes)) return fail(support::kNotUtf8);
  return std::move(*bytes);
}

std::expected<PlanFile, std::string> read_toml(std::string_view text) {
  toml::table root;
  // toml++ reports a syntax error by throwing parse_error; it becomes a message with its source
  // position, so no exception leaves here.
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Fault(guard::toml_errors::at(std::string(e.description()), e.source()));
  }
  return toml_plan(root);
}

std::expected<std::vector<PlanTask>, std::string> parse(std::string_view text) {
  auto file = read_toml(text);
  if (!file) return Fault(fmt::format("the plan does not parse: {}", file.error()));
  // Trimming comes before the shape check, so the character limit applies to the trimmed command
  // and an accept of only spaces becomes no command rather than an empty one.
  for (auto& task : file->task) {
    if (!task.accept) continue;
    std::string trimmed = support::unicode::trim_white_space(*task.accept);
    if (trimmed.empty())
      task.accept.reset();
    else
      task.accept = std::move(trimmed);
  }
  // Only the shape is checked; dependency targets and cycles are not looked at here.
  if (auto problem = check_shape(file->task)) return Fault(std::move(*problem));
  return std::move(file->task);
}

support::json::Value to_json(const PlanTask& task) {
  support::json::Value v = support::json::Value::object();
  v["id"] = task.id;
  v["title"] = task.title;
  if (task.detail) v["detail"] = *task.detail;
  // An empty dependency list is left out, so it reads back the same as an absent one.
  if (!task.depends_on.empty()) v["depends_on"] = task.depends_on;
  if (task.accept) v["accept"] = *task.accept;
  if (task.timeout_seconds) v["timeout_seconds"] = *task.timeout_seconds;
  return v;
}

support::json::Value to_json(const std::vector<PlanTask>& tasks) {
  support::json::Value list = support::json::Value::array();
  for (const auto& t : tasks) list.push_back(to_json(t));
  return list;
}

// Found by the JSON reader through argument-dependent lookup.
const jr::Record<PlanTask>& json_record(std::type_identity<PlanTask>) {
  // Built once on first use: id and title required, the other four optional, unknown members
  // refused, and no array form, so a task given as a JSON array is not read.
  static const jr::Record<PlanTask> r{
      "PlanTask",
      {jr::required("id", &PlanTask::id), jr::required("title", &PlanTask::title),
       jr::optional("detail", &PlanTask::detail),
       jr::optional("depends_on", &PlanTask::depends_on),
       jr::optional("accept", &PlanTask::accept),
       jr::optional("timeout_seconds", &PlanTask::timeout_seconds)},
      /*deny_unknown=*/true,
      /*array_form=*/false};
  return r;
}

namespace {

template <class T>
std::expected<T, std::string> from_text(std::string_view text) {
  // For text the reader's full error text is kept, unlike from_value below, which gives only the
  // bare message.
  auto v = jr::decode<T>(text);
  if (!v) return Fault(v.error().text());
  return std::move(*v);
}

template <class T>
std::expected<T, std::string> from_value(const support::json::Value& value) {
  // A parsed value has no positions worth showing: its compact text is not what the sender
  // wrote, so the reader's bare message is given.
  auto v = jr::decode<T>(support::json::compact(value));
  if (!v) return Fault(std::move(v.error().message));
  return std::move(*v);
}

}  // namespace

std::expected<PlanTask, std::string> task_from_json(std::string_view text) {
  return from_text<PlanTask>(text);
}
std::expected<std::vector<PlanTask>, std::string> tasks_from_json(std::string_view text) {
  return from_text<std::vector<PlanTask>>(text);
}
std::expected<PlanTask, std::string> task_from_value(const support::json::Value& value) {
  return from_value<PlanTask>(value);
}
std::expected<std::vector<PlanTask>, std::string> tasks_from_value(
    const support::json::Value& value) {
  return from_value<std::vector<PlanTask>>(value);
}

}  // namespace lorimet::board::plans
