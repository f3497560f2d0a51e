/*
 * Turns a command's outcome into terminal lines. Command::of records which subcommand ran and the
 * flags that change its output's shape. lines dispatches on that to a renderer reading the
 * outcome's JSON through the lenient accessors: listing, facts, stats, branches, the history graph
 * and diff. Subcommands it does not name fall to copied or lead, which reuse the outcome's plain
 * lines. Client texts pass through st.safe before colouring, and column widths are measured on
 * that safe text.
 */
#include "app/render/result.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/registry/display.hpp"
#include "app/history/history.hpp"
#include "support/fill.hpp"
#include "support/json_lenient.hpp"
#include "support/unicode.hpp"

namespace lorimet::render {

namespace lj = support::json::lenient;
namespace uni = support::unicode;

namespace {

// Under the counts when the daemon cannot keep them: why.
constexpr std::string_view kUnsaved =
    "not saved: {}; these counts, briefings and lessons recorded since are lost when the daemon "
    "stops, until that file can be written";

// A role outside the five enumerators returns the text uncoloured.
std::string mark(const style::Style& st, Role role, std::string_view text) {
  switch (role) {
    case Role::Dim: return st.dim(text);
    case Role::Warn: return st.warn(text);
    case Role::Accent: return st.accent(text);
    case Role::Primary: return st.primary(text);
    case Role::Strong: return st.strong(text);
  }
  return std::string(text);
}

// The result's own lines, made safe for a terminal with their line breaks kept.
std::vector<std::string> copied(const std::vector<std::string>& lines, const style::Style& st) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const std::string& l : lines) out.push_back(st.safe(l, true));
  return out;
}

// A text member made safe for one line (no line breaks kept).
std::string cell(const Value& v, const style::Style& st, std::string_view fallback = {}) {
  return st.safe(lj::text(v, fallback), false);
}

// A value shown on one line: folded, then made safe.
std::string one_line(const Value& v, const style::Style& st) {
  // White space is folded before the safe step, so a multi-line value is shown on one line rather
  // than escaped.
  return st.safe(uni::fold_white_space(lj::text(v)), false);
}

// The widest "key" text member of the elements, in characters.
std::size_t key_width(const Value::array_t& list, const style::Style& st) {
  // Elements without a text key do not count. Widths are in scalars of the safe text, which is the
  // same measure the padding uses later.
  std::size_t k = 0;
  for (const Value& e : list)
    if (auto key = lj::text_if(lj::member(e, "key")))
      k = std::max(k, uni::scalar_count(st.safe(*key, false)));
  return k;
}

const char* plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

void counter_lines(std::vector<std::string>& out, const Value& c) {
  auto n = [&](std::string_view name) { return lj::count(lj::member(c, name)); };
  const std::uint64_t bytes = n("briefing_bytes");
  // Rounding up without adding first: 9 bytes gives 2 + 1 = 3 tokens, and (bytes + 3) / 4 would
  // overflow near the top of the range.
  const std::uint64_t tokens = bytes / 4 + (bytes % 4 != 0);  // rounded up without overflow
  const std::string_view indent = "  ";
  out.push_back(fmt::format("{}briefings  {} served, {} bytes (about {} tokens), against {} bytes of memory",
                            indent, n("briefings"), bytes, tokens, n("memory_bytes")));
  out.push_back(fmt::format("{}lessons    {} recorded, {} served in briefings", indent,
                            n("lessons_recorded"), n("lessons_served")));
  out.push_back(fmt::format("{}facts      {} fresh, {} stale, {} unverified when served", indent,
                            n("facts_fresh"), n("facts_stale"), n("facts_unverified")));
  out.push_back(fmt::format("{}tasks      {} claimed, {} claims refused because another had it",
                            indent, n("claims"), n("claim_conflicts")));
  out.push_back(fmt::format("{}handoffs   {} picked up from another session through a briefing",
                            indent, n("handoffs_picked_up")));
  out.push_back(fmt::format("{}finds      {}", indent, n("finds")));
}

}  // namespace

// Only ls, at and log carry flags here; every other subcommand keeps the defaults.
Command Command::of(const cli::Command& command) {
  Command out;
  out.name = std::string(command.subcommand());
  if (const auto* ls = command.get_if<cli::Command::Ls>()) out.full = ls->full;
  if (const auto* at = command.get_if<cli::Command::At>()) {
    out.full = at->full;
    // at with a key shows a single value, so lines sends it to copied rather than to listing.
    out.key = at->key.has_value();
  }
  if (const auto* log = command.get_if<cli::Command::Log>()) out.graph = log->graph;
  return out;
}

std::vector<std::string> lines(const Command& command, const Outcome& outcome,
                               const style::Style& st) {
  const std::string_view name = command.name;
  if (name == "ls" || (name == "at" && !command.key))
    return listing(outcome, command.full, st);
  if (name == "fork" || name == "merge") return lead(outcome.lines, st, Role::Accent);
  if (name == "discard") return lead(outcome.lines, st, Role::Warn);
  if (name == "facts") return facts(outcome.json, st);
  if (name == "stats") {
    // The counts come first, then the unsaved warning when the daemon reports one, then each
    // set-aside text as a warning.
    auto lines = stats(lj::member(outcome.json, "stats"), st);
    if (auto unsaved = lj::text_if(lj::member(outcome.json, "unsaved")))
      lines.push_back(st.warn(st.safe(support::fill(kUnsaved, *unsaved), false)));
    for (const Value& cut : lj::list(lj::member(outcome.json, "set_aside")))
      if (auto text = lj::text_if(lj::member(cut, "text")))
        lines.push_back(st.warn(st.safe(*text, false)));
    return lines;
  }
  if (name == "branches") return branches(outcome.json, st);
  // log without --graph falls through to the plain copied lines.
  if (name == "log" && command.graph)
    return history::render(lj::member(outcome.json, "graph"), st);
  if (name == "diff") return diff(outcome.json, st);
  return copied(outcome.lines, st);
}

std::vector<std::string> lead(const std::vector<std::string>& lines, const style::Style& st,
                              Role role) {
  std::vector<std::string> out = copied(lines, st);
  if (out.empty()) return out;
  std::string& first = out.front();
  // Only the first word of the first line gets the role's colour: in "abc def", only "abc" is
  // marked. A first line with no space is left plain.
  const std::size_t blank = first.find(' ');
  if (blank == std::string::npos) return out;
  first = mark(st, role, std::string_view(first).substr(0, blank)) + first.substr(blank);
  return out;
}

std::vector<std::string> listing(const Outcome& outcome, bool full, const style::Style& st) {
  // Without a known terminal width, the outcome's own lines are returned unchanged.
  if (!st.width) return copied(outcome.lines, st);
  const Value::array_t& keys = lj::list(lj::member(outcome.json, "keys"));
  if (keys.empty()) {
    std::string under;
    // The prefix is mentioned only when it is non-empty text, and the branch falls back to "main".
    if (auto prefix = lj::text_if(lj::member(outcome.json, "prefix")); prefix && !prefix->empty())
      under = fmt::format(" starting with `{}`", st.safe(*prefix, false));
    return {st.dim(
        fmt::format("no keys{} on {}", under, cell(lj::member(outcome.json, "branch"), st, "main")))};
  }
  if (full) return copied(outcome.lines, st);

  const std::size_t k = key_width(keys, st);
  const std::size_t width = *st.width;
  // The value column is the width minus the key column and two spaces, but never below 16. Width
  // 80 with k 20 gives 58. Width 30 with k 20 gives 8, raised to 16, and k + 2 beyond the width
  // gives 0, also raised to 16.
  const std::size_t v = std::max<std::size_t>(k + 2 <= width ? width - (k + 2) : 0, 16);
  const std::string_view marker = st.unicode ? "…" : "...";
  const std::size_t m = uni::scalar_count(marker);

  std::vector<std::string> out;
  out.reserve(keys.size() + 1);
  std::uint64_t cut = 0;
  for (const Value& e : keys) {
    const std::string key = cell(lj::member(e, "key"), st);
    std::string value = one_line(lj::member(e, "value"), st);
    if (uni::scalar_count(value) > v) {
      // The cut keeps v − m scalars and appends the marker, so the cell is exactly v wide. With v
      // 16 this leaves 15 scalars before "…" or 13 before "...".
      value = std::string(uni::cut_scalars(value, v - m)) + st.dim(marker);
      ++cut;
    }
    out.push_back(uni::padded(st.primary(key), uni::scalar_count(key), k) + "  " + value);
  }
  // The footer counts the values that were cut and points to --full.
  if (cut > 0)
    out.push_back(st.dim(fmt::format("{} value{} cut to fit the terminal; --full shows them whole",
                                     cut, plural(cut))));
  return out;
}

std::vector<std::string> facts(const Value& value, const style::Style& st) {
  const Value::array_t& list = lj::list(lj::member(value, "facts"));
  if (list.empty())
    return {st.dim(fmt::format(
        "no facts under `{}`; record one with `lorimet put <key> <value> --source <file>`",
        cell(lj::member(value, "prefix"), st)))};

  const std::size_t k = key_width(list, st);
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const Value& e : list) {
    const std::string key = cell(lj::member(e, "key"), st);
    std::string line = uni::padded(st.primary(key), uni::scalar_count(key), k) + "  ";

    std::string fact;
    if (auto f = lj::text_if(lj::member(e, "fact"))) {
      // "fresh" and "stale" are known words shown without the safe step; any other fact text is
      // made safe and dimmed.
      if (*f == "fresh")
        fact = st.accent(*f);
      else if (*f == "stale")
        fact = st.warn(*f);
      else
        fact = st.dim(st.safe(*f, false));
    } else {
      fact = st.dim("unverified");
    }
    // The field is measured on the mark as written, escape sequences included.
    const std::size_t written = uni::scalar_count(fact);
    // The fact column is padded to 5, and a missing fact reads as "unverified".
    line += uni::padded(std::move(fact), written, 5) + "  ";

    // Values are cut to 80 scalars with no marker.
    line += uni::cut_scalars(one_line(lj::member(e, "value"), st), 80);

    // A stale_sources array adds the "changed:" cell even when it is empty; entries that are not
    // text are skipped.
    if (const Value& sources = lj::member(e, "stale_sources"); sources.is_array()) {
      std::string changed = "  changed: ";
      bool first = true;
      for (const Value& s : lj::list(sources)) {
        auto t = lj::text_if(s);
        if (!t) continue;
        if (!first) changed += ", ";
        changed += st.safe(*t, false);
        first = false;
      }
      line += st.warn(changed);
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> stats(const Value& value, const style::Style& st) {
  std::vector<std::string> out;
  out.push_back(st.strong("all projects"));
  counter_lines(out, lj::member(value, "total"));
  for (const auto& [project, clients] : lj::object(lj::member(value, "projects"))) {
    // A project whose value is not an object is skipped; each client under a project gets its own
    // block after a blank line.
    if (!clients.is_object()) continue;
    for (const auto& [client, counters] : lj::object(clients)) {
      out.emplace_back();
      out.push_back(st.strong(st.safe(project, false)) + "  " +
                    st.dim(st.safe(registry::display_for_writer(client), false)));
      counter_lines(out, counters);
    }
  }
  out.emplace_back();
  out.push_back(st.dim("tokens are an estimate: bytes divided by 4, rounded up"));
  return out;
}

std::vector<std::string> branches(const Value& value, const style::Style& st) {
  const Value::array_t& list = lj::list(lj::member(value, "branches"));
  std::vector<std::string> out;
  if (list.empty()) return out;

  std::size_t n = 0;
  // The name column width is the widest safe name in bytes, which matches the name.size() used to
  // pad it below.
  for (const Value& e : list)
    if (auto name = lj::text_if(lj::member(e, "name")))
      n = std::max(n, st.safe(*name, false).size());
  std::string d = "main";
  for (const Value& e : list) {
    // The first element flagged as default decides, and the loop stops there. If that element has
    // no text name, the default branch stays "main".
    if (!lj::flag(lj::member(e, "is_default"))) continue;
    if (auto name = lj::text_if(lj::member(e, "name"))) d = st.safe(*name, false);
    break;
  }

  out.reserve(list.size());
  for (const Value& e : list) {
    auto count = [&](std::string_view member) { return lj::count(lj::member(e, member)); };
    const std::string name = cell(lj::member(e, "name"), st);
    const bool is_default = lj::flag(lj::member(e, "is_default"));
    std::vector<std::string> cells;
    cells.push_back(uni::padded(st.strong(name), name.size(), n));
    // Only the first 12 scalars of the head are shown.
    cells.push_back(st.dim(uni::cut_scalars(cell(lj::member(e, "head"), st), 12)));
    cells.push_back(st.dim(fmt::format("seq {}", count("seq"))));
    const std::uint64_t keys = count("key_count");
    cells.push_back(fmt::format("{} key{}", keys, plural(keys)));
    // The default branch gets a badge instead of an ahead/behind comparison against itself.
    if (is_default) {
      cells.push_back(st.badge("default", style::kBadgeDefault));
    } else {
      const std::uint64_t a = count("ahead"), b = count("behind");
      // Ahead and behind together is a warning, ahead only is accented, behind only is a warning,
      // and neither reads "same as".
      if (a > 0 && b > 0)
        cells.push_back(st.warn(fmt::format("{} ahead, {} behind {}", a, b, d)));
      else if (a > 0)
        cells.push_back(st.accent(fmt::format("{} ahead of {}", a, d)));
      else if (b > 0)
        cells.push_back(st.warn(fmt::format("{} behind {}", b, d)));
      else
        cells.push_back(st.dim(fmt::format("same as {}", d)));
      // The fork point is shown only when forked_at_seq holds a count.
      if (auto at = lj::count_if(lj::member(e, "forked_at_seq")))
        cells.push_back(st.dim(fmt::format("forked at seq {}", *at)));
    }
    if (auto by = lj::text_if(lj::member(e, "written_by")))
      cells.push_back(
          st.dim("last written by " + st.safe(registry::display_for_writer(*by), false)));
    out.push_back(fmt::format("{}", fmt::join(cells, "  ")));
  }
  return out;
}

std::vector<std::string> diff(const Value& value, const style::Style& st) {
  const Value::array_t& list = lj::list(lj::member(value, "changes"));
  // An empty change list names both sides, using "?" for a side that is missing.
  if (list.empty())
    return {st.dim(fmt::format("no differences between {} and {}",
                               cell(lj::member(value, "a"), st, "?"),
                               cell(lj::member(value, "b"), st, "?")))};
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const Value& e : list) {
    // "added" is shown as an accented "+", "removed" as a warned "-", and any other kind as a
    // primary "~".
    const std::string_view kind = lj::text(lj::member(e, "kind"));
    Role role = Role::Primary;
    std::string_view sign = "~";
    if (kind == "added") {
      role = Role::Accent;
      sign = "+";
    } else if (kind == "removed") {
      role = Role::Warn;
      sign = "-";
    }
    out.push_back(mark(st, role, sign) + " " + mark(st, role, cell(lj::member(e, "key"), st)) +
                  "  " + st.dim(st.safe(kind, false)));
  }
  return out;
}

}  // namespace lorimet::render
