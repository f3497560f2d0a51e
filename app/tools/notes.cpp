/*
 * Stores handoff notes, reads them back and answers the "lorimet_handoff" tool. handoff_tool reads
 * the namespace and the five note fields through the shared argument readers and checks every
 * field for secrets. It then calls write, which numbers the note one past the highest existing key
 * under the namespace's prefix and puts it as compact JSON in one commit, and finally runs the
 * session's upkeep. read_note turns a stored entry back into a HandoffView for the briefing,
 * passing one shared clipped flag to every clip call. write holds note_number_mutex from its
 * listing to its put.
 */
#include "app/tools/notes.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "app/persist/namespace.hpp"
#include "app/tools/entry_json.hpp"
#include "support/json_read.hpp"

namespace lorimet::tools::handoff {

namespace {

using support::json::Value;
using dispatch::Result;
using dispatch::ToolError;

// All five keys are written even when a list is empty, so a reader of the stored JSON always finds
// them.
Value note_json(const Handoff& note) {
  Value v = Value::object();
  v["summary"] = note.summary;
  v["done"] = note.done;
  v["next"] = note.next;
  v["blockers"] = note.blockers;
  v["questions"] = note.questions;
  return v;
}

// A missing or non-array member gives empty Items. Non-string elements are skipped and not
// counted. Of 13 strings, the first 10 are kept (clipped) and omitted becomes 3.
Items read_list(const Value& note, std::string_view name, bool& clipped) {
  Items out;
  const Value* list = dispatch::member(note, name);
  if (!list || !list->is_array()) return out;
  for (const Value& element : *list) {
    if (!element.is_string()) continue;
    if (out.items.size() < kListItems)
      out.items.push_back(clip(element.get_ref<const std::string&>(), clipped));
    else
      ++out.omitted;
  }
  return out;
}

// A note as the tool reads it: the summary, then the four lists.
constexpr std::array kNoteArgs{dispatch::arg<&Handoff::summary>("summary"),
                               dispatch::arg<&Handoff::done>("done"),
                               dispatch::arg<&Handoff::next>("next"),
                               dispatch::arg<&Handoff::blockers>("blockers"),
                               dispatch::arg<&Handoff::questions>("questions")};

}  // namespace

std::string note_prefix(std::string_view ns) { return persist::namespace_::prefix(ns, "handoff"); }

// With prefix "ns:handoff:", the key "ns:handoff:00000012" gives 12, while "ns:handoff:12a" fails
// because parsing stops before the "a" and end falls short of the key's end.
std::optional<std::uint64_t> note_number(std::string_view key, std::string_view prefix) {
  if (!key.starts_with(prefix)) return std::nullopt;
  key.remove_prefix(prefix.size());
  // from_chars takes digits only for an unsigned type: no sign, no space, no overflow.
  std::uint64_t n = 0;
  const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), n);
  // An empty remainder is rejected, so the bare prefix itself is never note 0.
  if (key.empty() || error != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return n;
}

Result<Written> write(lorimet::core::db::Db& db, std::string_view branch, std::string_view ns,
                      const Handoff& note, std::optional<std::string_view> writer) {
  // The lock covers both the scan and the put; releasing it between them would let two writers see
  // the same highest number.
  std::lock_guard lock(note_number_mutex);
  const std::string prefix = note_prefix(ns);
  auto listed = db.read(branch);
  if (!listed) return std::unexpected(ToolError(std::move(listed.error())));
  // Every key under the prefix counts, not just the last in key order: "0000009" is 9 and
  // sorts before "00000002".
  std::optional<std::uint64_t> highest;
  const auto& entries = listed->entries();
  // Starting at lower_bound(prefix) and stopping at the first key without the prefix visits only
  // this namespace's notes; keys whose remainder is not digits are skipped.
  for (auto it = entries.lower_bound(prefix);
       it != entries.end() && std::string_view(it.key()).starts_with(prefix); ++it)
    if (auto n = note_number(it.key(), prefix); n && (!highest || *n > *highest)) highest = n;
  // An empty optional never equals the maximum, so a namespace without notes passes.
  if (highest == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(ToolError::message(fmt::format(
        "`{}` has no handoff note number left: note {} exists, and a next one would overwrite "
        "an earlier note; delete that note first",
        ns, *highest)));
  // The first note of a namespace is number 1.
  const std::uint64_t number = highest ? *highest + 1 : 1;

  lorimet::core::entry::Value value;
  value.value = lorimet::core::entry::Bytes(support::json::compact(note_json(note)));
  value.importance = kNoteImportance;
  if (writer) value.meta.emplace(lorimet::core::entry::kWriterMetaKey, *writer);
  // {:08} pads to at least eight digits (12 gives "…:00000012"); larger numbers simply grow
  // longer. The commit is filled in after the put.
  Written out{fmt::format("{}{:08}", prefix, number), number, {}};
  auto commit = db.put(branch, out.key, value);
  if (!commit) return std::unexpected(ToolError(std::move(commit.error())));
  out.commit = *commit;
  return out;
}

HandoffView read_note(std::string_view key, const lorimet::core::entry::Entry& entry,
                      bool& clipped) {
  HandoffView out;
  out.key = std::string(key);
  // Invalid UTF-8 is replaced before parsing, so parsing always sees valid text.
  const std::string text = dispatch::text(entry.value.view());
  auto parsed = support::json_read::parse(text);
  // A value that is not a JSON object is kept whole as the summary, and every list stays empty.
  if (!parsed || !parsed->is_object()) {
    out.summary = clip(text, clipped);
  } else {
    if (auto summary = dispatch::string_member(*parsed, "summary"))
      out.summary = clip(*summary, clipped);
    out.done = read_list(*parsed, "done", clipped);
    out.next = read_list(*parsed, "next", clipped);
    out.blockers = read_list(*parsed, "blockers", clipped);
    out.questions = read_list(*parsed, "questions", clipped);
  }
  if (auto by = entry.meta.find(lorimet::core::entry::kWriterMetaKey); by != entry.meta.end())
    out.by = by->second;
  return out;
}

Result<Value> handoff_tool(dispatch::Session& s, const std::string& branch,
                           const dispatch::Args& args) {
  auto ns = s.namespace_arg(args);
  if (!ns) return std::unexpected(ns.error());
  auto read = dispatch::read_args(args, kNoteArgs);
  if (!read) return std::unexpected(read.error());
  Handoff& note = *read;

  // Each list element gets its own label, such as "next[2]", so a refusal can point at the exact
  // field.
  std::vector<guard::secrets::Field> fields;
  fields.push_back({"summary", note.summary});
  const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
      {"done", &note.done}, {"next", &note.next}, {"blockers", &note.blockers},
      {"questions", &note.questions}};
  for (const auto& [name, list] : lists)
    for (std::size_t i = 0; i < list->size(); ++i)
      fields.push_back({fmt::format("{}[{}]", name, i), (*list)[i]});
  if (auto gate = s.refuse_secrets(args, fields); !gate) return std::unexpected(gate.error());

  const auto writer = s.writer();
  auto written = write(s.db, branch, *ns, note, writer);
  if (!written) return std::unexpected(written.error());
  // The note is stored whatever the upkeep says.
  if (auto tended = s.tend(branch, *ns); !tended) return std::unexpected(tended.error());

  Value out = Value::object();
  out["namespace"] = *ns;
  out["branch"] = branch;
  out["key"] = written->key;
  out["number"] = written->number;
  out["stored"] = true;
  // The commit id is returned as hex text, so a caller can refer to this exact write.
  out["commit"] = written->commit.to_hex();
  return out;
}

}  // namespace lorimet::tools::handoff
