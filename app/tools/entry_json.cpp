/*
 * Shows stored entries in the shared shapes of the tool results. Values are clipped by counting
 * Unicode scalars, not bytes. `with_fact_fields` finds a fact's recorded hashes in the sidecar
 * under the same record id that `put` stores them with. `task_state` reads a task entry's JSON
 * value and falls back to an open task titled by its raw text.
 */
#include "app/tools/entry_json.hpp"

#include "app/tools/readers.hpp"
#include "app/upkeep/facts.hpp"
#include "support/json_read.hpp"
#include "support/unicode.hpp"

namespace lorimet::tools::handoff {

using support::json::Value;

// Counts scalars: a 301-scalar text keeps 299 scalars and gains "…", 300 in all, while a
// 300-scalar text is returned whole.
std::string clip(std::string_view text, bool& clipped) {
  if (support::unicode::scalar_count(text) <= kClipChars) return std::string(text);
  clipped = true;
  std::string out(support::unicode::cut_scalars(text, kClipChars - 1));
  out += "…";
  return out;
}

Value item_json(std::string_view key, const lorimet::core::entry::Entry& entry, bool& clipped) {
  Value out = Value::object();
  out["key"] = key;
  out["value"] = clip(dispatch::text(entry.value.view()), clipped);
  const auto by = entry.meta.find(lorimet::core::entry::kWriterMetaKey);
  out["by"] = by != entry.meta.end() ? Value(by->second) : Value(nullptr);
  return out;
}

void with_fact_fields(Value& value, std::string_view key, const lorimet::core::entry::Entry& entry,
                      const upkeep::sidecar::Sidecar& sidecar) {
  auto sources = upkeep::facts::sources_of(entry.meta);
  if (!sources || !value.is_object()) return;
  // The id includes the value, so a fact rewritten without new hashes finds no record and answers
  // "recorded": null.
  const auto record = sidecar.fact(upkeep::facts::record_id(key, entry.value.view(), *sources));
  value["sources"] = *sources;
  if (!record) {
    value["recorded"] = nullptr;
    return;
  }
  Value recorded = Value::object();
  for (const auto& [path, hash] : *record) recorded[path] = hash ? Value(*hash) : Value(nullptr);
  value["recorded"] = std::move(recorded);
}

TaskState task_state(const lorimet::core::entry::Entry& entry) {
  const std::string_view bytes = entry.value.view();
  auto parsed = support::json_read::parse(bytes);
  TaskState state;
  state.status = "open";
  // Anything other than a JSON object, including text that fails to parse, is an open task titled
  // by its text.
  if (!parsed || !parsed->is_object()) {
    state.title = dispatch::text(bytes);
    return state;
  }
  const Value& task = *parsed;
  auto str = [&](std::string_view name) -> std::optional<std::string> {
    if (auto s = dispatch::string_member(task, name)) return std::string(*s);
    return std::nullopt;
  };
  // A status that `string_member` does not yield falls back to "open".
  state.status = str("status").value_or("open");
  state.holder = str("holder");
  state.done_by = str("done_by");
  if (auto title = str("title"))
    state.title = std::move(*title);
  else
    state.title = dispatch::text(bytes);
  return state;
}

}  // namespace lorimet::tools::handoff
