/*
 * Helpers for task records stored as JSON on the board: building keys, checking ids, trimming
 * text, encoding a task as an entry value and reading one back. Lenient accessors tolerate missing
 * or mistyped members, and a stored entry that is not a JSON object still reads as an open task.
 */
#include "app/board/task.hpp"

#include <fmt/format.h>

#include "app/board/messages.hpp"
#include "support/json_lenient.hpp"
#include "support/json_read.hpp"
#include "support/unicode.hpp"

namespace lorimet::board {

namespace unicode = support::unicode;
namespace lenient = support::json::lenient;

std::string BoardError::to_string() const {
  if (auto* e = engine()) return e->to_string();
  return *message();
}

// Namespace and id are joined by the six bytes `:task:`, hence the reservation; namespace `web`
// and id `t1` give `web:task:t1`.
std::string task_key(std::string_view ns, std::string_view task_id) {
  std::string key;
  key.reserve(ns.size() + task_id.size() + 6);
  key.append(ns).append(":task:").append(task_id);
  return key;
}

Result<void> validate_id(std::string_view id) {
  auto usable = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  };
  // Only ASCII letters, digits, `.`, `_` and `-` pass, so an id never holds the colons task_key
  // places around `task`; an empty id or one over kMaxIdBytes fails too.
  bool ok = !id.empty() && id.size() <= kMaxIdBytes;
  for (unsigned char c : id) ok = ok && usable(c);
  if (!ok) return std::unexpected(BoardError::Message{msg::bad_id(id)});
  return {};
}

std::string trim_cut(std::string_view text, std::size_t chars) {
  std::string trimmed = unicode::trim_white_space(text);
  // Trimming comes first, so leading white space does not use up the character budget; the byte
  // length of the prefix cut_scalars returns is what is kept.
  trimmed.resize(unicode::cut_scalars(trimmed, chars).size());
  return trimmed;
}

std::string clip(std::string_view text) { return trim_cut(text, kDetailChars); }

lorimet::core::entry::Value value(const json::Value& task, std::optional<std::string_view> writer) {
  lorimet::core::entry::Value v;
  v.value = lorimet::core::entry::Bytes(json::compact(task));
  v.importance = 0.5f;
  if (writer) v.meta.emplace(lorimet::core::entry::kWriterMetaKey, *writer);
  return v;
}

json::Value read_task(std::string_view bytes) {
  const bool valid = unicode::valid_utf8(bytes);
  std::string replaced = valid ? std::string() : unicode::lossy_utf8(bytes);
  const std::string_view text = valid ? bytes : std::string_view(replaced);
  // The reader stops at its depth limit, so a deeply nested entry written by any client reads
  // as text instead of exhausting the stack of whoever lists the board.
  if (auto parsed = support::json_read::parse(text); parsed && parsed->is_object())
    return std::move(*parsed);
  // Anything that is not a JSON object becomes an open task titled with the text: `fix login`
  // reads as {"title":"fix login","status":"open"}.
  json::Value task = json::Value::object();
  task["title"] = std::string(text);
  task["status"] = "open";
  return task;
}

std::string status_of(const json::Value& task) {
  auto stored = lenient::text_if(lenient::member(task, "status"));
  // A missing or non-text status counts as open, and case is folded, so `Done` reads as `done`.
  if (!stored) return "open";
  std::string status(*stored);
  lower_ascii(status);
  return status;
}

void lower_ascii(std::string& status) {
  for (char& c : status)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

std::vector<std::string> depends_of(const json::Value& task) {
  std::vector<std::string> deps;
  for (const auto& e : lenient::list(lenient::member(task, "depends_on")))
    if (auto id = lenient::text_if(e)) deps.emplace_back(*id);
  return deps;
}

std::uint64_t claims_of(const json::Value& task) {
  return lenient::count(lenient::member(task, "claims"));
}

void plan_fields(json::Value& task, const board::plans::PlanTask& planned,
                 std::optional<std::string_view> plan_file) {
  if (!planned.depends_on.empty()) task["depends_on"] = planned.depends_on;
  // A timeout or plan file is recorded only along with an acceptance command, so a task without
  // one carries neither; dependencies are recorded either way.
  if (!planned.accept) return;
  task["accept"] = *planned.accept;
  if (planned.timeout_seconds) task["timeout_seconds"] = *planned.timeout_seconds;
  if (plan_file) task["plan_file"] = std::string(*plan_file);
}

void annotate(json::Value& view, const Readiness& readiness) {
  auto id = lenient::text_if(lenient::member(view, "id"));
  if (!id) return;
  // A view whose id is missing or not in readiness is left unchanged; otherwise ready is true
  // exactly when nothing blocks it, and blocked_by appears only when something does.
  auto waiting = readiness.find(*id);
  if (waiting == readiness.end()) return;
  view["ready"] = waiting->second.empty();
  if (!waiting->second.empty()) view["blocked_by"] = waiting->second;
}

}  // namespace lorimet::board
