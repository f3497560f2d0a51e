/*
 * Installs, removes and detects this program's hook groups in a JSON-with-comments settings text
 * by splicing at byte offsets found by the scanner, never by reserialising the whole document.
 * put_in and take_out first run checked_root over the original text to refuse a duplicated "hooks"
 * or event key. They then rescan the current text from the top before every splice, because each
 * splice shifts the offsets of everything after it. group_value builds the group each kTable row
 * should hold, group_is_ours recognises one by its adjacent "autopilot" "hook" arguments, and
 * first_ours finds it in a scanned list. plan wraps put_in and take_out around a file read, and
 * installed counts the table events that carry a group of ours.
 */
#include "app/clients/hooks/hooks.hpp"

#include <fmt/format.h>

#include "app/clients/writer/writer.hpp"
#include "support/fs.hpp"
#include "support/unicode.hpp"

namespace lorimet::clients::hooks {

namespace {

namespace fs = std::filesystem;
using clients::project::Action;
using support::json::Value;

// Appended after the launch arguments in group_value; group_is_ours looks for exactly this
// adjacent pair.
constexpr std::array<std::string_view, 2> kRunnerWords{"autopilot", "hook"};

// The object at `at`, scanned strictly.
std::expected<edit::Object, std::string> object_at(std::string_view text, std::size_t at) {
  // `at` must be the offset of the object's opening brace; the scan reads only that object, not
  // what follows it.
  edit::Scanner s(text, at, true);
  return s.object();
}

// Returns a pointer into object.members, so it is valid only while that object lives unchanged;
// index_of depends on this.
const edit::Member* first(const edit::Object& object, std::string_view key) {
  for (const edit::Member& m : object.members) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

std::size_t index_of(const edit::Object& object, const edit::Member* member) {
  // Pointer subtraction, so `member` must point into this same object's members, as first's result
  // does; the third member gives 2.
  return static_cast<std::size_t>(member - object.members.data());
}

// A key the edit goes through, given twice in its object, is refused: the client may read the
// other one.
std::expected<void, std::string> no_second(const edit::Object& object, std::string_view key) {
  // The error points at the key of the second occurrence, not the first.
  const auto named = object.named(key);
  if (named.size() > 1) {
    return std::unexpected(
        edit::not_valid_json(fmt::format("a second `{}`", key), named[1]->key_start));
  }
  return {};
}

// The root, with "hooks" and every event inside it given at most once. The hooks object, when
// "hooks" holds one.
struct Checked {
  // The whole top-level object of the original text.
  edit::Object root;
  // Empty when "hooks" is absent or its value is not an object; put_in turns the latter into an
  // error, take_out into "nothing to remove".
  std::optional<edit::Object> hooks;
};

// Only validates the original text; the offsets it returns are stale after the first splice, which
// is why callers rescan.
std::expected<Checked, std::string> checked_root(std::string_view text) {
  auto root = root_object(text);
  if (!root) return std::unexpected(std::move(root.error()));
  if (auto r = no_second(*root, "hooks"); !r) return std::unexpected(std::move(r.error()));
  Checked out{std::move(*root), std::nullopt};
  const edit::Member* hooks = first(out.root, "hooks");
  // value_start is the first byte of the value, so one character decides whether it is an object.
  if (hooks == nullptr || text[hooks->value_start] != '{') return out;
  auto object = object_at(text, hooks->value_start);
  if (!object) return std::unexpected(std::move(object.error()));
  // Each event key is checked, including events outside kTable.
  for (const edit::Member& m : object->members) {
    if (auto r = no_second(*object, m.key); !r) return std::unexpected(std::move(r.error()));
  }
  out.hooks = std::move(*object);
  return out;
}

// The group appended at the end of a scanned list.
std::string append_group(std::string_view text, const List& list, const Value& group,
                         std::string_view unit) {
  std::string out;
  // Empty list: the group goes on its own line one unit deeper than the line holding '[', and ']'
  // moves to a new line at that line's indent.
  if (list.elements.empty()) {
    const std::string base = edit::line_indent(text, list.open) + std::string(unit);
    out = text.substr(0, list.open + 1);
    out += "\n" + base + edit::pretty_at(group, unit, base) + "\n" +
           edit::line_indent(text, list.open);
    out += text.substr(list.close);
    return out;
  }
  // A non-empty list gives the new group the indent of its first element's line.
  const std::string base = edit::line_indent(text, list.elements.front().start);
  const std::string pretty = edit::pretty_at(group, unit, base);
  // With a trailing comma, the group is inserted right after it and given its own comma, so the
  // list still ends with one.
  if (list.trailing_comma) {
    out = text.substr(0, *list.trailing_comma + 1);
    out += "\n" + base + pretty + ",";
    out += text.substr(*list.trailing_comma + 1);
    return out;
  }
  // Otherwise ",\n" and the group go straight after the last element, before any whitespace or
  // comments that precede ']'.
  const std::size_t end = list.elements.back().end;
  out = text.substr(0, end);
  out += ",\n" + base + pretty;
  out += text.substr(end);
  return out;
}

// The first element of the list that reads as a group of ours, and that group.
std::optional<std::pair<std::size_t, Value>> first_ours(std::string_view text, const List& list) {
  // Each element is reparsed from its own span; elements that do not parse or are not ours are
  // skipped. Only the first match is returned, so take_out loops until none remain.
  for (std::size_t i = 0; i < list.elements.size(); ++i) {
    const edit::Span& e = list.elements[i];
    if (auto value = parsed(text.substr(e.start, e.end - e.start)); value && group_is_ours(*value)) {
      return std::pair{i, std::move(*value)};
    }
  }
  return std::nullopt;
}

}  // namespace

// With launch args {"run"} and client id "x", the words become run autopilot hook --client x.
Value group_value(const Row& row, const launch::Launch& launch, std::string_view client_id) {
  std::vector<std::string> words = launch.args;
  launch::append_words(words, kRunnerWords);
  launch::append_words(words, std::array<std::string_view, 2>{"--client", client_id});
  Value hook = Value::object();
  hook["type"] = "command";
  hook["command"] = launch.program_text();
  hook["args"] = words;
  // Asynchronous rows get "async" and no "timeout"; in kTable only PreToolUse is synchronous and
  // gets the five.
  if (row.async) {
    hook["async"] = true;
  } else {
    hook["timeout"] = 5;
  }
  Value group = Value::object();
  if (row.matcher) group["matcher"] = *row.matcher;
  group["hooks"] = Value::array({std::move(hook)});
  return group;
}

// Object keys are the kTable event names, each holding a one-element array.
Value hooks_value(const launch::Launch& launch, std::string_view client_id) {
  Value out = Value::object();
  for (const Row& row : kTable) {
    out[std::string(row.event)] = Value::array({group_value(row, launch, client_id)});
  }
  return out;
}

bool group_is_ours(const Value& group) {
  // Any hook that fails a test makes the whole group not ours.
  if (!group.is_object()) return false;
  const auto hooks = group.find("hooks");
  if (hooks == group.end() || !hooks->is_array() || hooks->empty()) return false;
  for (const Value& hook : *hooks) {
    if (!hook.is_object()) return false;
    const auto args = hook.find("args");
    if (args == hook.end() || !args->is_array() || args->size() < 2) return false;
    bool runner = false;
    // Adjacent pairs only: ["x","autopilot","hook"] matches, ["hook","autopilot"] does not.
    for (std::size_t i = 0; i + 1 < args->size(); ++i) {
      if ((*args)[i] == "autopilot" && (*args)[i + 1] == "hook") runner = true;
    }
    if (!runner) return false;
  }
  return true;
}

std::expected<edit::Object, std::string> root_object(std::string_view text) {
  // Scanning starts at the offset byte_order_mark gives, so a leading mark is not taken as
  // content.
  edit::Scanner s(text, edit::byte_order_mark(text), true);
  if (auto r = s.skip(); !r) return std::unexpected(std::move(r.error()));
  if (s.pos >= text.size() || text[s.pos] != '{') {
    return std::unexpected(std::string("this file's top level is not a JSON object"));
  }
  auto root = s.object();
  if (!root) return root;
  if (auto r = s.skip(); !r) return std::unexpected(std::move(r.error()));
  // Only what skip passes over may follow the object.
  if (s.pos < text.size()) {
    return std::unexpected(std::string("this file has text after its top-level object"));
  }
  return root;
}

// `at` must be the '[' itself; elements are recorded as spans and are not parsed.
std::expected<List, std::string> array_at(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '[') return std::unexpected(std::string("expected a list"));
  List list;
  list.open = at;
  edit::Scanner s(text, at + 1, true);
  for (;;) {
    if (auto r = s.skip(); !r) return std::unexpected(std::move(r.error()));
    if (s.pos >= text.size()) return std::unexpected(std::string("an unclosed list"));
    if (text[s.pos] == ']') {
      list.close = s.pos;
      return list;
    }
    auto span = s.value();
    if (!span) return std::unexpected(std::move(span.error()));
    list.elements.push_back(*span);
    if (auto r = s.skip(); !r) return std::unexpected(std::move(r.error()));
    if (s.pos < text.size() && text[s.pos] == ',') {
      list.trailing_comma = s.pos;
      ++s.pos;
    } else if (s.pos < text.size() && text[s.pos] == ']') {
      list.trailing_comma.reset();
    } else {
      return std::unexpected(std::string("expected `,` or `]` in a list"));
    }
  }
}

std::optional<Value> parsed(std::string_view span) { return edit::parse_jsonc(span); }

// Removed spans by case: the only member takes everything between the braces; the first member
// runs up to the next key, taking its comma; any other runs from the previous value's end, taking
// the preceding comma. For {"a":1, "b":2}, removing index 1 cuts `, "b":2`.
std::string remove_member(std::string_view text, const edit::Object& object, std::size_t index) {
  const auto& m = object.members;
  std::size_t from, to;
  if (m.size() == 1) {
    from = object.open + 1;
    to = object.close;
  } else if (index == 0) {
    from = m[0].key_start;
    to = m[1].key_start;
  } else {
    from = m[index - 1].value_end;
    to = m[index].value_end;
  }
  std::string out(text.substr(0, from));
  out += text.substr(to);
  return out;
}

std::expected<Edited, std::string> put_in(std::string_view text, const launch::Launch& launch,
                                          std::string_view client_id) {
  // The indent unit is detected once on the original text and used for every inserted piece.
  const std::string unit = edit::detect_indent(text);
  if (edit::blank(text)) {
    const Value doc = Value::object({{"hooks", hooks_value(launch, client_id)}});
    return Edited{Action::Create, edit::pretty_at(doc, unit, "") + "\n"};
  }
  auto check = checked_root(text);
  if (!check) return std::unexpected(std::move(check.error()));
  // With no "hooks" at all, the complete block goes in as the root's last member in one splice.
  const edit::Member* hooks = first(check->root, "hooks");
  if (hooks == nullptr) {
    return Edited{Action::AddBlock,
                  insert_member(text, check->root, "hooks", hooks_value(launch, client_id), unit)};
  }
  if (!check->hooks) return std::unexpected(std::string("`hooks` exists but is not an object"));

  std::string current(text);
  Action change = Action::UpToDate;
  // Each row rescans `current` from scratch because the previous row's splice moved every later
  // offset. change ends UpToDate only if no row spliced anything.
  for (const Row& row : kTable) {
    const Value group = group_value(row, launch, client_id);
    auto root = root_object(current);
    if (!root) return std::unexpected(std::move(root.error()));
    const edit::Member* h = first(*root, "hooks");
    if (h == nullptr) return std::unexpected(std::string("`hooks` vanished"));
    auto object = object_at(current, h->value_start);
    if (!object) return std::unexpected(std::move(object.error()));
    const edit::Member* event = first(*object, row.event);
    if (event == nullptr) {
      current = insert_member(current, *object, row.event, Value::array({group}), unit);
      change = Action::UpdateBlock;
      continue;
    }
    if (current[event->value_start] != '[') {
      return std::unexpected(fmt::format("`hooks.{}` exists but is not a list", row.event));
    }
    auto list = array_at(current, event->value_start);
    if (!list) return std::unexpected(std::move(list.error()));
    const auto ours = first_ours(current, *list);
    if (!ours) {
      current = append_group(current, *list, group, unit);
      change = Action::UpdateBlock;
      continue;
    }
    // An existing group of ours equal in value leaves its bytes, comments and formatting
    // untouched.
    if (edit::same_value(ours->second, group)) continue;
    // Only the element's span is replaced, indented to its line; neighbours and commas stay.
    // Further groups of ours in the same list are left as they are.
    const edit::Span span = list->elements[ours->first];
    std::string out = current.substr(0, span.start);
    out += edit::pretty_at(group, unit, edit::line_indent(current, span.start));
    out += current.substr(span.end);
    current = std::move(out);
    change = Action::UpdateBlock;
  }
  return Edited{change, std::move(current)};
}

std::expected<Edited, std::string> take_out(std::string_view text) {
  // Returned whenever nothing is removed, carrying the text byte for byte.
  const Edited untouched{Action::NoBlock, std::string(text)};
  if (edit::blank(text)) return untouched;
  auto check = checked_root(text);
  if (!check) return std::unexpected(std::move(check.error()));
  if (!check->hooks) return untouched;

  std::vector<std::string> keys;
  // Keys are taken from the original hooks object, so events outside kTable are cleaned too.
  for (const edit::Member& m : check->hooks->members) keys.push_back(m.key);
  std::string current(text);
  bool changed = false;
  for (const std::string& key : keys) {
    // One group of ours is cut per pass, rescanning each time, until first_ours finds none or the
    // event is gone.
    for (;;) {
      auto root = root_object(current);
      if (!root) return std::unexpected(std::move(root.error()));
      const edit::Member* h = first(*root, "hooks");
      if (h == nullptr) break;
      auto object = object_at(current, h->value_start);
      if (!object) return std::unexpected(std::move(object.error()));
      const edit::Member* event = first(*object, key);
      if (event == nullptr || current[event->value_start] != '[') break;
      auto list = array_at(current, event->value_start);
      if (!list) return std::unexpected(std::move(list.error()));
      const auto ours = first_ours(current, *list);
      if (!ours) break;
      // When the group is the list's only element, the whole event member is cut rather than
      // leaving an empty list.
      if (list->elements.size() == 1) {
        current = remove_member(current, *object, index_of(*object, event));
      } else {
        const std::size_t i = ours->first;
        const auto& e = list->elements;
        // For [A, B, C], removing B cuts ", B"; removing A cuts from A's start to B's start.
        const std::size_t from = i == 0 ? e[0].start : e[i - 1].end;
        const std::size_t to = i == 0 ? e[1].start : e[i].end;
        current.erase(from, to - from);
      }
      changed = true;
    }
  }
  if (!changed) return untouched;
  // A "hooks" object emptied by the removals is itself removed from the root.
  auto root = root_object(current);
  if (!root) return std::unexpected(std::move(root.error()));
  if (const edit::Member* h = first(*root, "hooks"); h != nullptr && current[h->value_start] == '{') {
    auto object = object_at(current, h->value_start);
    if (!object) return std::unexpected(std::move(object.error()));
    if (object->members.empty()) current = remove_member(current, *root, index_of(*root, h));
  }
  return Edited{Action::RemoveBlock, std::move(current)};
}

std::expected<Edited, std::string> edit(std::string_view text, const launch::Launch& launch,
                                        std::string_view client_id, bool remove) {
  return remove ? take_out(text) : put_in(text, launch, client_id);
}

std::expected<clients::project::FilePlan, std::string> plan(const fs::path& root,
                                                         std::string_view project_local,
                                                         std::string_view display,
                                                         const launch::Launch& launch,
                                                         std::string_view client_id, bool remove) {
  clients::project::FilePlan p;
  p.file = std::string(project_local);
  p.path = root;
  // The relative name is joined part by part, so it is split by path_components rather than by the
  // platform's separator.
  for (std::string_view part : support::fs::path_components(project_local)) p.path /= fs::path(part);
  p.clients = {std::string(display)};
  auto bytes = writer::read(p.path);
  if (!bytes) return std::unexpected(fmt::format("cannot read {}: {}", project_local, bytes.error()));
  // writer::read gives an error, no file, or its bytes. With no file, removal has nothing to do,
  // and installation goes through put_in's blank-text branch, whose result is used unchecked.
  // old_text stays unset for a new file.
  if (!*bytes) {
    if (remove) {
      p.action = Action::NoBlock;
      return p;
    }
    auto made = put_in("", launch, client_id);
    p.action = made->change;
    p.new_text = std::move(made->text);
    return p;
  }
  // Non-UTF-8 bytes are refused before any scanning or editing.
  if (!support::unicode::valid_utf8(**bytes)) {
    return std::unexpected(fmt::format("{} is not UTF-8 text, so Lorimet will not edit it", project_local));
  }
  auto edited = edit(**bytes, launch, client_id, remove);
  if (!edited) return std::unexpected(fmt::format("{}: {}", project_local, edited.error()));
  p.old_text = std::move(**bytes);
  p.action = edited->change;
  p.new_text = std::move(edited->text);
  return p;
}

// Reads through the lenient parse_jsonc rather than the strict scanner; any read or parse failure
// counts as NotInstalled.
State installed(const fs::path& path) {
  auto bytes = writer::read(path);
  if (!bytes || !*bytes || !support::unicode::valid_utf8(**bytes)) return State::NotInstalled;
  const std::optional<Value> doc = edit::parse_jsonc(**bytes);
  if (!doc || !doc->is_object()) return State::NotInstalled;
  const auto hooks = doc->find("hooks");
  std::size_t counted = 0;
  if (hooks != doc->end() && hooks->is_object()) {
    // Each table event counts once however many groups of ours it holds; events outside kTable are
    // ignored.
    for (const Row& row : kTable) {
      const auto list = hooks->find(std::string(row.event));
      if (list == hooks->end() || !list->is_array()) continue;
      if (std::ranges::any_of(*list, group_is_ours)) ++counted;
    }
  }
  // Four counted gives Installed, one to three gives Partial, and zero gives NotInstalled.
  if (counted == kTable.size()) return State::Installed;
  return counted == 0 ? State::NotInstalled : State::Partial;
}

}  // namespace lorimet::clients::hooks
