// The TOML planner. toml++ only reads here: its source positions locate the tables on the way
// to the server table, the headers of the file's sections and any existing `lorimet` item, and
// the change is spliced into the text by hand, because writing the document back through the
// library would drop its comments and reflow it.
#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "app/clients/edit/config.hpp"
#include "app/clients/edit/scanner.hpp"
#include "support/unicode.hpp"

namespace lorimet::clients::edit {

namespace {

using support::json::Value;
using Path = std::vector<std::string>;

// ---- TOML text of values and keys ----------------------------------------------------------

void append_basic_string(std::string& out, std::string_view s) {
  out += '"';
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (b < 0x20 || b == 0x7F) {
          out += fmt::format("\\u{:04X}", b);
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// A key made only of ASCII letters, digits, `_` and `-` is written bare. Any other key, the empty
// one included, is quoted after lossy_utf8, so `a.b` is written `"a.b"` and not read back as a
// dotted path.
std::string key_text(std::string_view key) {
  const bool bare = !key.empty() && std::ranges::all_of(key, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
  if (bare) return std::string(key);
  std::string out;
  append_basic_string(out, support::unicode::lossy_utf8(key));
  return out;
}

// Joins the keys with dots, each quoted as key_text decides: {"a", "b c"} gives `a."b c"`.
std::string path_text(const Path& path) {
  std::string out;
  for (const std::string& key : path) {
    if (!out.empty()) out += '.';
    out += key_text(key);
  }
  return out;
}

// Dates and times are written through the library's stream output.
template <class T>
std::string streamed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Writes a node as one-line TOML value text: arrays as `[a, b]` and every table inline as `{ k = v
// }`, with an empty table as `{}`. Finite floats use the JSON number text, while nan and
// infinities take TOML's words.
void append_value(std::string& out, const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: append_basic_string(out, node.as_string()->get()); return;
    case toml::node_type::integer: out += std::to_string(node.as_integer()->get()); return;
    case toml::node_type::floating_point: {
      const double x = node.as_floating_point()->get();
      if (std::isnan(x)) {
        out += "nan";
      } else if (std::isinf(x)) {
        out += x < 0 ? "-inf" : "inf";
      } else {
        out += support::json::number_text(x);
      }
      return;
    }
    case toml::node_type::boolean: out += node.as_boolean()->get() ? "true" : "false"; return;
    case toml::node_type::date: out += streamed(node.as_date()->get()); return;
    case toml::node_type::time: out += streamed(node.as_time()->get()); return;
    case toml::node_type::date_time: out += streamed(node.as_date_time()->get()); return;
    case toml::node_type::array: {
      out += '[';
      bool first = true;
      for (const toml::node& element : *node.as_array()) {
        if (!first) out += ", ";
        first = false;
        append_value(out, element);
      }
      out += ']';
      return;
    }
    case toml::node_type::table: {
      const toml::table& t = *node.as_table();
      if (t.empty()) {
        out += "{}";
        return;
      }
      out += "{ ";
      bool first = true;
      for (const auto& [key, value] : t) {
        if (!first) out += ", ";
        first = false;
        out += key_text(key.str());
        out += " = ";
        append_value(out, value);
      }
      out += " }";
      return;
    }
    // Any other node type writes nothing.
    default: return;
  }
}

// ---- positions ------------------------------------------------------------------------------

// Byte offsets of toml++ source positions (lines from 1, columns in characters from 1).
class Positions {
 public:
  explicit Positions(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') starts_.push_back(i + 1);
    }
  }
  std::size_t at(const toml::source_position& p) const {
    if (p.line == 0 || p.line > starts_.size()) return text_.size();
    std::size_t i = starts_[p.line - 1];
    for (std::size_t col = 1; col < p.column && i < text_.size() && text_[i] != '\n'; ++col) {
      i += std::max<std::size_t>(1, support::unicode::next(text_.substr(i)).len);
    }
    return std::min(i, text_.size());
  }
  // Returns the offset just after the last line feed before `at`, or 0 when `at` is on the first
  // line.
  std::size_t line_start(std::size_t at) const {
    const std::size_t nl = text_.substr(0, at).rfind('\n');
    return nl == std::string_view::npos ? 0 : nl + 1;
  }
  // Just past the line feed that ends the line holding `at` (the text's end when none does).
  std::size_t after_line(std::size_t at) const {
    const std::size_t nl = text_.find('\n', at);
    return nl == std::string_view::npos ? text_.size() : nl + 1;
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

// A table header line: where it starts and the path of the table it opens.
struct Header {
  // The offset of the header's `[`.
  std::size_t at;
  Path path;
};

// Any table except an inline `{ }` one, whether a header opened it or it was implied.
bool is_section(const toml::node& node) {
  return node.is_table() && !node.as_table()->is_inline();
}

// Depth-first over every non-inline table, including each element of an array of tables, with path
// holding the keys from the root. A table whose source begins on a `[` byte is recorded at that
// offset; a table that begins anywhere else is not recorded, but its sub-tables are still visited.
void collect_headers(std::string_view text, const Positions& pos, const toml::table& table,
                     Path& path, std::vector<Header>& out) {
  const auto visit = [&](const toml::node& node) {
    const std::size_t at = pos.at(node.source().begin);
    if (at < text.size() && text[at] == '[') out.push_back({at, path});
    // path already ends with this table's key, pushed by the loop below before visit runs.
    collect_headers(text, pos, *node.as_table(), path, out);
  };
  for (const auto& [key, node] : table) {
    path.emplace_back(key.str());
    if (is_section(node)) {
      visit(node);
    } else if (node.is_array_of_tables()) {
      for (const toml::node& element : *node.as_array()) {
        if (is_section(element)) visit(element);
      }
    }
    // Popping after each key restores path for the key's siblings.
    path.pop_back();
  }
}

// The file's section headers in text order, each with the deepest path that starts there (a
// header opens its own table and, implicitly, the tables above it).
std::vector<Header> headers(std::string_view text, const Positions& pos, const toml::table& root) {
  std::vector<Header> all;
  Path path;
  collect_headers(text, pos, root, path, all);
  // When several recorded tables begin at the same `[`, sorting by offset and then by longer path
  // first lets the pass below keep only the deepest one.
  std::ranges::sort(all, [](const Header& a, const Header& b) {
    return a.at != b.at ? a.at < b.at : a.path.size() > b.path.size();
  });
  std::vector<Header> out;
  for (Header& h : all) {
    if (out.empty() || out.back().at != h.at) out.push_back(std::move(h));
  }
  return out;
}

bool starts_with(const Path& path, const Path& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// True for a line that is empty, holds only white space, or whose first non-space byte opens a `#`
// comment.
bool comment_or_blank(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t\r\n");
  return first == std::string_view::npos || line[first] == '#';
}

// One entry member as a TOML line without its line break: `key = value`.
using Lines = std::vector<std::pair<std::string, std::string>>;  // key, "key = value"

// A header line and then one line per pair, each ending in a line feed: path {a, b} with `x = 1`
// gives `[a.b]\nx = 1\n`.
std::string table_text(const Path& path, const Lines& lines) {
  std::string out = "[" + path_text(path) + "]\n";
  for (const auto& [key, line] : lines) out += line + "\n";
  return out;
}

// Replaces [start, end) of the original text; an insertion has start equal to end.
struct Splice {
  std::size_t start, end;
  std::string text;
};

// Applying the splices from the highest start down keeps every lower offset valid, because each
// replacement shifts only the text after it. The offsets are taken to be into the original text
// and not to overlap.
std::string spliced(std::string_view text, std::vector<Splice> splices) {
  std::ranges::sort(splices, [](const Splice& a, const Splice& b) { return a.start > b.start; });
  std::string out(text);
  for (const Splice& s : splices) out.replace(s.start, s.end - s.start, s.text);
  return out;
}

// The new table placed after the last section under the container (before the blank and
// comment lines that lead to the next section), or at the end of the file.
std::string add_table(std::string_view text, const Positions& pos, const std::vector<Header>& heads,
                      const Path& container, bool container_exists, const Lines& lines) {
  // The new table's path is the container's path with kName appended.
  Path path = container;
  path.emplace_back(kName);
  const std::string table = table_text(path, lines);
  // A file holding only white space is replaced by the table alone.
  if (blank(text)) return table;

  // last becomes the index of the last header at or under the container. Without one, or when the
  // container does not exist yet, the table goes at the end of the file.
  std::optional<std::size_t> last;
  if (container_exists) {
    for (std::size_t i = 0; i < heads.size(); ++i) {
      if (starts_with(heads[i].path, container)) last = i;
    }
  }
  std::size_t at = text.size();
  if (last) {
    // The backward walk below never moves above the end of that header's line, so a section
    // holding only blank lines still gets the table after its header.
    const std::size_t body = pos.after_line(heads[*last].at);
    at = *last + 1 < heads.size() ? heads[*last + 1].at : text.size();
    // Steps back one line at a time over blank and comment lines that precede the next header.
    // With `[a]\nx = 1\n\n# next\n[b]`, the insertion point moves from `[b]` (offset 18) back to
    // offset 10, just after `x = 1\n`.
    while (at > body) {
      const std::size_t start = pos.line_start(at - 1);
      if (!comment_or_blank(text.substr(start, at - start))) break;
      at = start;
    }
  }
  std::string out(text.substr(0, at));
  // A missing final line feed is added first, and then one blank line always separates the new
  // table from what comes before it.
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += '\n';
  out += table;
  out += text.substr(at);
  return out;
}

// Rewrites the entry's members inside an existing `lorimet` table: a member whose text differs
// is replaced where it stands, a missing one is added after the table's last key; every other
// key, sub-table and comment stays. Returns the splices, empty when nothing differs.
std::expected<std::vector<Splice>, std::string> update_table(std::string_view text,
                                                             const Positions& pos,
                                                             const std::vector<Header>& heads,
                                                             const Path& path,
                                                             const toml::table& entry_table,
                                                             const Lines& lines) {
  std::vector<Splice> splices;
  std::vector<const std::pair<std::string, std::string>*> missing;
  // Finds the direct key whose value ends last in the text, leaving out sections and arrays of
  // tables, so that new lines follow the table's last plain member. last_key is where that key
  // starts.
  std::optional<std::size_t> last_key, last_end;  // the direct key that ends last
  for (const auto& [key, node] : entry_table) {
    if (is_section(node) || node.is_array_of_tables()) continue;
    const std::size_t end = pos.at(node.source().end);
    if (!last_end || end > *last_end) {
      last_end = end;
      last_key = pos.at(key.source().begin);
    }
  }
  for (const auto& line : lines) {
    const toml::node* node = entry_table.get(line.first);
    if (node == nullptr) {
      missing.push_back(&line);
      continue;
    }
    // A wanted key that already holds a section or an array of tables cannot be replaced by a
    // single line, so the whole edit is refused.
    if (is_section(*node) || node->is_array_of_tables()) {
      return std::unexpected(
          fmt::format("`{}` of the `lorimet` entry is a table; change it by hand", line.first));
    }
    const auto key_node = entry_table.find(line.first);
    // The compared span runs from the key's first byte to the value's end, the same extent as the
    // wanted `key = value` line. A member written with different spacing or quoting therefore
    // differs and is rewritten.
    const std::size_t start = pos.at(key_node->first.source().begin);
    const std::size_t end = pos.at(node->source().end);
    if (text.substr(start, end - start) != line.second) splices.push_back({start, end, line.second});
  }
  if (missing.empty()) return splices;

  std::string added;
  if (last_key) {
    // After the line of the last key, written the way that key is (its indentation and any
    // dotted prefix leading to the table).
    const std::size_t line = pos.line_start(*last_key);
    const std::string prefix(text.substr(line, *last_key - line));
    const std::size_t at = pos.after_line(*last_end);
    for (const auto* m : missing) added += prefix + m->second + "\n";
    // If the last key's line is the file's final line and has no line feed, one is put in front of
    // the additions so they start on a new line.
    if (at == text.size() && !text.ends_with('\n')) added.insert(0, "\n");
    splices.push_back({at, at, std::move(added)});
    return splices;
  }
  // With no direct keys, the missing lines go just after the table's own header line.
  const auto own = std::ranges::find_if(heads, [&](const Header& h) { return h.path == path; });
  if (own != heads.end()) {
    const std::size_t at = pos.after_line(own->at);
    for (const auto* m : missing) added += m->second + "\n";
    if (at == text.size() && !text.ends_with('\n')) added.insert(0, "\n");
    splices.push_back({at, at, std::move(added)});
    return splices;
  }
  // A table made only by its sub-tables' headers: give it a header of its own before the first.
  const auto first = std::ranges::find_if(heads, [&](const Header& h) { return starts_with(h.path, path); });
  // When no header names the table itself, a header for it with the missing lines goes before the
  // first header under it, or at the end of the file if none is found.
  const std::size_t at = first != heads.end() ? first->at : text.size();
  Lines all;
  for (const auto* m : missing) all.push_back(*m);
  // The extra line feed leaves a blank line between the new block and the sub-table header that
  // follows it.
  splices.push_back({at, at, table_text(path, all) + "\n"});
  return splices;
}

// The same inside an inline table: `lorimet = { ... }`.
std::vector<Splice> update_inline(std::string_view text, const Positions& pos,
                                  const toml::table& entry_table, const Lines& lines) {
  std::vector<Splice> splices;
  std::vector<std::string> missing;
  std::optional<std::size_t> last_end;
  // last_end is where the value that ends last finishes, across all members of the inline table.
  for (const auto& [key, node] : entry_table) {
    const std::size_t end = pos.at(node.source().end);
    if (!last_end || end > *last_end) last_end = end;
  }
  for (const auto& [key, line] : lines) {
    const auto it = entry_table.find(key);
    if (it == entry_table.end()) {
      missing.push_back(line);
      continue;
    }
    const std::size_t start = pos.at(it->first.source().begin);
    const std::size_t end = pos.at(it->second.source().end);
    // Compares the same key-to-value span as update_table, so differences in spacing also cause a
    // rewrite.
    if (text.substr(start, end - start) != line) splices.push_back({start, end, line});
  }
  if (missing.empty()) return splices;
  // A table with no members, such as `{}`, is rewritten whole, for example as `{ a = 1, b = 2 }`.
  if (!last_end) {
    const std::size_t start = pos.at(entry_table.source().begin);
    const std::size_t end = pos.at(entry_table.source().end);
    std::string whole = "{ ";
    for (std::size_t i = 0; i < missing.size(); ++i) whole += (i ? ", " : "") + missing[i];
    return {{start, end, whole + " }"}};
  }
  std::string added;
  // Otherwise each missing line is appended after the last value as `, key = value`, so `{ a = 1
  // }` becomes `{ a = 1, b = 2 }` with its spacing before `}` kept.
  for (const std::string& line : missing) added += ", " + line;
  splices.push_back({*last_end, *last_end, std::move(added)});
  return splices;
}

// Whether `text` parses and registers exactly `entry` under `path`.
std::optional<std::string> check(std::string_view text, const Path& path, const Value& entry) {
  try {
    // Parses the planned text afresh, so the check judges the bytes that would be written rather
    // than the splices that produced them.
    const Value doc = toml_to_json(toml::parse(text));
    const Value* at = &doc;
    for (const std::string& key : path) {
      if (!at->is_object() || !at->contains(key)) return "the entry is not where it was written";
      at = &at->at(key);
    }
    // Only the entry's own keys must read back, and other keys in the table are allowed.
    // same_value means an integer read back where a float was written counts as a mismatch.
    for (const auto& [key, value] : entry.items()) {
      if (!at->is_object() || !at->contains(key) || !same_value(at->at(key), value)) {
        return fmt::format("`{}` does not read back as written", key);
      }
    }
    return std::nullopt;
  } catch (const toml::parse_error& e) {
    return std::string(e.description());
  }
}

}  // namespace

// Non-finite floats become null, tables become objects, and dates and times become strings of
// their TOML text through append_value.
Value toml_to_json(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return node.as_string()->get();
    case toml::node_type::integer: return node.as_integer()->get();
    case toml::node_type::floating_point: {
      const double x = node.as_floating_point()->get();
      return std::isfinite(x) ? Value(x) : Value(nullptr);
    }
    case toml::node_type::boolean: return node.as_boolean()->get();
    case toml::node_type::array: {
      Value out = Value::array();
      for (const toml::node& element : *node.as_array()) out.push_back(toml_to_json(element));
      return out;
    }
    case toml::node_type::table: {
      Value out = Value::object();
      for (const auto& [key, value] : *node.as_table()) out[std::string(key.str())] = toml_to_json(value);
      return out;
    }
    default: {
      std::string text;
      append_value(text, node);
      return text;
    }
  }
}

// null has no TOML form and is refused. An unsigned integer within int64 range stays an integer,
// and a larger one becomes floating point.
std::expected<std::unique_ptr<toml::node>, std::string> json_to_toml(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return std::unexpected(std::string("null cannot be written as TOML"));
    case Value::value_t::boolean: return std::make_unique<toml::value<bool>>(value.get<bool>());
    case Value::value_t::number_integer:
      return std::make_unique<toml::value<int64_t>>(value.get<int64_t>());
    case Value::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // For example, 5 stays the integer 5, while 2^63 does not fit and is stored as a double.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max())) {
        return std::make_unique<toml::value<int64_t>>(static_cast<int64_t>(u));
      }
      return std::make_unique<toml::value<double>>(static_cast<double>(u));
    }
    case Value::value_t::number_float:
      return std::make_unique<toml::value<double>>(value.get<double>());
    case Value::value_t::string:
      return std::make_unique<toml::value<std::string>>(value.get<std::string>());
    case Value::value_t::array: {
      auto out = std::make_unique<toml::array>();
      for (const Value& element : value) {
        auto converted = json_to_toml(element);
        // The first element that cannot be converted fails the whole array.
        if (!converted) return std::unexpected(std::move(converted.error()));
        (*converted)->visit([&](auto&& v) { out->push_back(std::move(v)); });
      }
      return out;
    }
    case Value::value_t::object: {
      auto out = std::make_unique<toml::table>();
      // Marked inline, matching append_value, which writes every table as `{ ... }`.
      out->is_inline(true);
      for (const auto& [key, member] : value.items()) {
        auto converted = json_to_toml(member);
        if (!converted) return std::unexpected(std::move(converted.error()));
        (*converted)->visit([&](auto&& v) { out->insert_or_assign(key, std::move(v)); });
      }
      return out;
    }
    default: return std::unexpected(std::string("this value cannot be written as TOML"));
  }
}

std::expected<Planned, std::string> edit_toml(std::string_view text, const registry::ClientFile& file,
                                              const launch::Launch& launch) {
  // A parse error refuses the file and reports toml++'s line and column of the error's start.
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(fmt::format(
        "this file is not valid TOML, so Lorimet will not touch it: {} at line {} column {}",
        e.description(), e.source().begin.line, e.source().begin.column));
  }
  // Each entry member becomes one `key = value` line in the entry's member order; a value with no
  // TOML form refuses the whole edit.
  const Value entry = entry_value(file, launch);
  Lines lines;
  for (const auto& [key, value] : entry.items()) {
    auto converted = json_to_toml(value);
    if (!converted) return std::unexpected(std::move(converted.error()));
    std::string line = key_text(key) + " = ";
    append_value(line, **converted);
    lines.emplace_back(key, std::move(line));
  }

  const Positions pos(text);
  const std::vector<Header> heads = headers(text, pos, root);
  const toml::table* container = &root;
  Path path;
  bool exists = true;
  // Walks the configured path. A missing step stops the walk with exists false; a step that holds
  // a plain value or an inline table refuses the edit.
  for (const std::string& key : file.server_map) {
    const toml::node* child = container->get(key);
    if (child == nullptr) {
      exists = false;
      break;
    }
    if (!is_section(*child)) return std::unexpected(fmt::format("`{}` exists but is not a table", key));
    container = child->as_table();
    path.push_back(key);
  }
  // The entry path is built from the full configured path even when part of it is missing, because
  // add_table writes a header for the whole path.
  const Path& container_path = file.server_map;
  Path entry_path = container_path;
  entry_path.emplace_back(kName);

  Planned planned;
  const toml::node* item = exists ? container->get(kName) : nullptr;
  if (item == nullptr) {
    planned = {add_table(text, pos, heads, container_path, exists, lines), Change::Add};
  } else if (is_section(*item) || (item->is_table() && item->as_table()->is_inline())) {
    const toml::table& entry_table = *item->as_table();
    using Splices = std::expected<std::vector<Splice>, std::string>;
    // Picks the splicer by the item's form. It runs again below with a longer list, so its result
    // depends only on `wanted`.
    const auto splices_for = [&](const Lines& wanted) -> Splices {
      if (is_section(*item)) return update_table(text, pos, heads, entry_path, entry_table, wanted);
      return update_inline(text, pos, entry_table, wanted);
    };
    auto splices = splices_for(lines);
    if (!splices) return std::unexpected(std::move(splices.error()));
    // A switch that keeps the entry off is given its other value, also when the rest changes.
    Lines with_switches = lines;
    // For each known switch that holds its off value, a line setting the opposite value is
    // appended. A switch whose off value is true and that reads `true` gets `key = false`.
    for (const OffSwitch& sw : kOffSwitches) {
      const toml::node* value = entry_table.get(sw.key);
      if (value != nullptr && value->is_boolean() && value->as_boolean()->get() == sw.off) {
        with_switches.emplace_back(std::string(sw.key),
                                   fmt::format("{} = {}", sw.key, sw.off ? "false" : "true"));
      }
    }
    const bool switched_off = with_switches.size() > lines.size();
    // When nothing differs and no switch is off, the text is returned as it stands, before the
    // read-back check.
    if (splices->empty() && !switched_off) return Planned{std::string(text), Change::Unchanged};
    // The change kind comes from the first pass: SwitchOn when only switches differ, otherwise
    // Update, even if a switch is flipped as well.
    const Change change = splices->empty() ? Change::SwitchOn : Change::Update;
    if (switched_off) {
      splices = splices_for(with_switches);
      if (!splices) return std::unexpected(std::move(splices.error()));
    }
    planned = {spliced(text, std::move(*splices)), change};
  } else {
    // Some other value under the name: its lines go, and the entry is added as a table.
    const auto it = container->find(kName);
    // Cuts whole lines, from the key's line through the line where the value ends, then plans
    // again on the shorter text. There the name is absent, so the entry takes the add path, and
    // the outcome is labelled Update.
    const std::size_t start = pos.line_start(pos.at(it->first.source().begin));
    const std::size_t end = pos.after_line(pos.at(item->source().end));
    std::string rest(text.substr(0, start));
    rest += text.substr(end);
    auto again = edit_toml(rest, file, launch);
    if (!again) return again;
    planned = {std::move(again->text), Change::Update};
  }
  // Every planned text that reaches this point must parse back with the entry in place, or the
  // edit fails with the fault.
  if (auto fault = check(planned.text, entry_path, entry)) {
    return std::unexpected(
        fmt::format("Lorimet could not place its entry in this file safely ({}); add it by hand",
                    *fault));
  }
  return planned;
}

}  // namespace lorimet::clients::edit
