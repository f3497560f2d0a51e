/*
 * Plans how to put this system's server entry into a client's JSON or TOML configuration text, by
 * splicing new text in at byte positions that the Scanner reports so that the rest of the file
 * keeps its bytes. `plan` reads the file, requires UTF-8, and hands the text to the JSON or TOML
 * planner. `edit_json` follows the server_map keys down through nested objects and then adds,
 * rewrites or switches on the entry. `Edit::diff` shows the planned change line by line, and
 * `apply` writes it. `registered_command` parses the whole file instead and follows the same keys
 * to the entry's `command`.
 */
#include "app/clients/edit/config.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/clients/edit/scanner.hpp"
#include "support/os_error.hpp"
#include "support/unicode.hpp"

namespace lorimet::clients::edit {

namespace {

namespace fs = std::filesystem;
using support::json::Value;

std::string shown(const fs::path& p) { return support::unicode::lossy_utf8(p.native()); }

// `inner` nested under each of `keys`, outermost first.
Value nest(std::span<const std::string> keys, Value inner) {
  // Builds from the innermost key outward: keys ["a","b"] around X give {"a":{"b":X}}, and an
  // empty span returns `inner` as it is.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    Value outer = Value::object();
    outer[*it] = std::move(inner);
    inner = std::move(outer);
  }
  return inner;
}

// The lines of a text: split at line feeds, a carriage return before one belongs to the break,
// a last line without a break counts, a final break adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  // "x\r\ny\n" gives ["x","y"], "x\n\n" gives ["x",""], and an empty text gives no lines at all.
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The object a server_map key leads to; scanned again from its "{".
std::expected<Object, std::string> object_at(std::string_view text, std::size_t at) {
  // `at` must be the position of the object's "{"; the members then carry positions in the whole
  // `text`, which the splices rely on.
  Scanner s(text, at, true);
  return s.object();
}

// The one member named `key`, none, or the refusal of a second one.
std::expected<const Member*, std::string> only(const Object& object, std::string_view key) {
  const std::vector<const Member*> named = object.named(key);
  // The error points at the second member's key, so the message names where the duplicate starts.
  if (named.size() > 1) {
    return std::unexpected(not_valid_json(fmt::format("a second `{}`", key), named[1]->key_start));
  }
  return named.empty() ? nullptr : named.front();
}

}  // namespace

bool off_switch(std::string_view key, const Value& value) {
  return std::ranges::any_of(kOffSwitches, [&](const OffSwitch& sw) {
    // Only a boolean equal to the off value counts: "disabled": false, "enabled": true or
    // "disabled": "yes" do not switch the entry off.
    return sw.key == key && value.is_boolean() && value.get<bool>() == sw.off;
  });
}

namespace {

// `text` with each off switch of the entry object at `open` given its other value; only those
// values change. `entry` is that object as read.
std::expected<std::string, std::string> switched_on(std::string_view text, std::size_t open,
                                                    const Value& entry) {
  auto object = object_at(text, open);
  if (!object) return std::unexpected(std::move(object.error()));
  std::string out(text);
  // From the last member back, so that earlier positions stay where they were.
  for (auto m = object->members.rbegin(); m != object->members.rend(); ++m) {
    const auto it = entry.find(m->key);
    if (it == entry.end() || !off_switch(m->key, *it)) continue;
    // The value's bytes are replaced by the opposite literal, so "disabled": true becomes
    // "disabled": false and nothing around it changes.
    out.replace(m->value_start, m->value_end - m->value_start, it->get<bool>() ? "false" : "true");
  }
  return out;
}

}  // namespace

Value entry_value(const registry::ClientFile& file, const launch::Launch& launch) {
  Value entry = Value::object();
  if (file.stdio_type) entry["type"] = *file.stdio_type;
  Value args = Value::array();
  for (const std::string& a : launch.args) args.push_back(a);
  // "mcp" always comes after the launch arguments; in the array style, program p with args ["-v"]
  // gives "command": ["p","-v","mcp"].
  args.push_back("mcp");
  if (file.command_style == registry::CommandStyle::Array) {
    Value command = Value::array();
    command.push_back(launch.program_text());
    for (Value& a : args) command.push_back(std::move(a));
    entry["command"] = std::move(command);
  } else {
    entry["command"] = launch.program_text();
    entry["args"] = std::move(args);
  }
  if (file.extra) {
    // An extra key with the same name as one set above replaces it, for example an extra `type`
    // over stdio_type.
    for (const auto& [key, value] : *file.extra) entry[std::string(key.str())] = toml_to_json(value);
  }
  return entry;
}

std::expected<Planned, std::string> edit_json(std::string_view text, const registry::ClientFile& file,
                                              const launch::Launch& launch) {
  const Value entry = entry_value(file, launch);
  // The detected indent unit is used for every piece of text this planner writes, so new text
  // matches the file's style.
  const std::string unit = detect_indent(text);
  const std::size_t start = byte_order_mark(text);
  // A file holding only a byte-order mark or blank text gets the whole nested document, with the
  // mark kept and a final line break added.
  if (blank(text.substr(start))) {
    return Planned{std::string(text.substr(0, start)) +
                       pretty_at(nest(file.server_map, Value::object({{std::string(kName), entry}})),
                                 unit, "") +
                       "\n",
                   Change::Add};
  }

  Scanner s(text, start, true);
  if (auto r = s.skip(); !r) return std::unexpected(std::move(r.error()));
  // After the leading skip, the first character must open an object; an array or scalar at the top
  // level is refused.
  if (s.pos >= text.size() || text[s.pos] != '{') {
    return std::unexpected(std::string("this file's top level is not a JSON object"));
  }
  auto root = s.object();
  if (!root) return std::unexpected(std::move(root.error()));
  if (auto r = s.skip(); !r) return std::unexpected(std::move(r.error()));
  // Anything that the skip leaves after the root object makes the file invalid, so the planner
  // never splices into a partly read file.
  if (s.pos < text.size()) return std::unexpected(not_valid_json("text after the top-level object", s.pos));

  Object current = std::move(*root);
  std::optional<std::size_t> missing;  // the first server_map key not there
  // Each level is scanned again from its "{" so that `current` always holds the innermost object
  // reached, with positions in `text`; `missing` records where the walk stopped.
  for (std::size_t i = 0; i < file.server_map.size(); ++i) {
    const std::string& key = file.server_map[i];
    auto member = only(current, key);
    if (!member) return std::unexpected(std::move(member.error()));
    if (*member == nullptr) {
      missing = i;
      break;
    }
    // A key that is present but holds a string, array or other non-object value is an error rather
    // than being overwritten.
    if (text[(*member)->value_start] != '{') {
      return std::unexpected(fmt::format("`{}` exists but is not an object", key));
    }
    auto inner = object_at(text, (*member)->value_start);
    if (!inner) return std::unexpected(std::move(inner.error()));
    current = std::move(*inner);
  }

  if (!missing) {
    auto existing = only(current, kName);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (const Member* m = *existing) {
      // Only the members the entry sets are compared; members a person added to the entry
      // (an `env` holding a token, `disabled`) are kept after them, switched on.
      const std::optional<Value> old =
          parse_jsonc(text.substr(m->value_start, m->value_end - m->value_start));
      Value updated = entry;
      if (old && old->is_object()) {
        // For example, old {"command":"p","args":["mcp"],"disabled":true} with that same command
        // and args counts as the same, so only `disabled` is flipped.
        bool same = true;
        for (const auto& [key, value] : entry.items()) {
          const auto it = old->find(key);
          if (it == old->end() || !same_value(*it, value)) same = false;
        }
        if (same) {
          auto on = switched_on(text, m->value_start, *old);
          if (!on) return std::unexpected(std::move(on.error()));
          // Equal text means no member switched the entry off.
          if (*on == text) return Planned{std::string(text), Change::Unchanged};
          return Planned{std::move(*on), Change::SwitchOn};
        }
        for (const auto& [key, value] : old->items()) {
          if (entry.contains(key)) continue;
          // Kept members follow the entry's own members, and each off switch among them gets its
          // other value.
          updated[key] = off_switch(key, value) ? Value(!value.get<bool>()) : value;
        }
      }
      std::string out(text.substr(0, m->value_start));
      // The indent comes from the line of the enclosing object's first member; that member exists
      // because `m` lies in `current`.
      out += pretty_at(updated, unit, line_indent(text, current.members.front().key_start));
      out += text.substr(m->value_end);
      return Planned{std::move(out), Change::Update};
    }
    return Planned{insert_member(text, current, kName, entry, unit), Change::Add};
  }
  // With server_map ["mcp","servers"] and "mcp" absent, the root gets "mcp": {"servers":
  // {"lorimet": entry}} inserted.
  return Planned{insert_member(text, current, file.server_map[*missing],
                               nest(std::span(file.server_map).subspan(*missing + 1),
                                    Value::object({{std::string(kName), entry}})),
                               unit),
                 Change::Add};
}

std::expected<Edit, std::string> plan(const registry::ClientFile& file, const fs::path& path,
                                      const launch::Launch& launch) {
  // A failed read is an error, while a read that returns no text means there is no file, so the
  // edit creates one.
  auto bytes = writer::read(path);
  if (!bytes) return std::unexpected(fmt::format("cannot read {}: {}", shown(path), bytes.error()));
  Edit edit;
  edit.path = path;
  edit.created = !bytes->has_value();
  if (*bytes) edit.old_text = std::move(**bytes);
  // An absent file leaves `old_text` empty, which passes this check.
  if (!support::unicode::valid_utf8(edit.old_text)) {
    return std::unexpected(fmt::format("cannot read {}: {}", shown(path), support::kNotUtf8));
  }
  auto planned = file.format == registry::Format::Toml ? edit_toml(edit.old_text, file, launch)
                                             : edit_json(edit.old_text, file, launch);
  if (!planned) return std::unexpected(std::move(planned.error()));
  edit.new_text = std::move(planned->text);
  edit.change = planned->change;
  return edit;
}

std::string Edit::diff() const {
  // The common leading lines are skipped first, then the common trailing lines within what
  // remains, so the two runs never overlap: [x,y,z] against [x,q,z] gives "- y" and "+ q".
  const std::vector<std::string_view> a = lines_of(old_text), b = lines_of(new_text);
  std::size_t lead = 0;
  while (lead < a.size() && lead < b.size() && a[lead] == b[lead]) ++lead;
  std::size_t trail = 0;
  while (trail < a.size() - lead && trail < b.size() - lead &&
         a[a.size() - 1 - trail] == b[b.size() - 1 - trail]) {
    ++trail;
  }
  std::string out;
  for (std::size_t i = lead; i < a.size() - trail; ++i) out += fmt::format("      - {}\n", a[i]);
  for (std::size_t i = lead; i < b.size() - trail; ++i) out += fmt::format("      + {}\n", b[i]);
  return out.empty() ? "      (no change)\n" : out;
}

std::expected<writer::Written, std::string> apply(const Edit& edit) {
  // An unchanged edit writes nothing and returns a default Written.
  if (edit.change == Change::Unchanged) return writer::Written{};
  std::optional<std::string> expected;
  // The text the plan was read from is passed only when a file existed.
  if (!edit.created) expected = edit.old_text;
  return writer::write_telling_unsynced({edit.path, std::move(expected), edit.new_text, !edit.created});
}

std::optional<std::string> registered_command(const registry::ClientFile& file, const fs::path& path) {
  auto bytes = writer::read(path);
  // A failed read, a missing file or invalid UTF-8 each give none.
  if (!bytes || !*bytes || !support::unicode::valid_utf8(**bytes)) return std::nullopt;
  const std::string& text = **bytes;
  const auto command_of = [](const Value& command) -> std::optional<std::string> {
    if (command.is_string()) return command.get<std::string>();
    if (command.is_array() && !command.empty() && command.front().is_string()) {
      return command.front().get<std::string>();
    }
    return std::nullopt;
  };
  Value doc;
  if (file.format == registry::Format::Toml) {
    try {
      // A TOML parse error arrives as an exception and is turned into none.
      doc = toml_to_json(toml::parse(text));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  } else {
    auto parsed = parse_jsonc(text);
    if (!parsed) return std::nullopt;
    doc = std::move(*parsed);
  }
  const Value* at = &doc;
  std::vector<std::string> keys = file.server_map;
  // The path ends at this system's entry, and each step must be an object that has the next key.
  keys.emplace_back(kName);
  for (const std::string& key : keys) {
    if (!at->is_object()) return std::nullopt;
    const auto it = at->find(key);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  // The entry must be an object with a `command`; a string gives itself, a list gives its first
  // element if that is a string.
  if (!at->is_object() || !at->contains("command")) return std::nullopt;
  return command_of(at->at("command"));
}

}  // namespace lorimet::clients::edit
