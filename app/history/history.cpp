/*
 * Draws a commit graph, read leniently from a JSON value, as text lines with one lane per line of
 * descent. `render` turns the commits into `Node`s and indexes branch heads and discard records by
 * commit. It then walks the commits in list order, keeping in `lanes` the commit each lane waits
 * for. Each commit takes a column, and `render` emits a joining junction, discard lines, the
 * commit row and a branching junction for a merge. Commit rows are kept as `Row`s until the end,
 * so that every message can start at one column past the widest row.
 */
#include "app/history/history.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "app/registry/display.hpp"
#include "support/json_lenient.hpp"
#include "support/unicode.hpp"

namespace lorimet::history {

namespace lj = support::json::lenient;

namespace {

// One glyph for each piece of the drawing; `kUnicode` and `kAscii` give them in the same order.
struct Glyphs {
  std::string_view commit, lane, tee, horizontal, crossing, joining, branching, discarded,
      ellipsis;
};

constexpr Glyphs kUnicode{"●", "│", "├", "─", "┼", "╯", "╮", "×", "…"};
constexpr Glyphs kAscii{"*", "|", "|", "-", "+", "/", "\\", "x", "..."};

const Glyphs& glyphs(bool unicode) { return unicode ? kUnicode : kAscii; }

// `junction` is given bare flags rather than a style, so it builds a default style with only
// `color` set from them.
style::Style colouring(bool color) {
  style::Style st;
  st.color = color;
  return st;
}

// Lane cells left of or beyond the pieces a line draws: the lane glyph (coloured alone) and a
// blank for a lane that holds a commit, two blanks for a free or missing one.
void lane_cell(std::string& out, const Lanes& lanes, std::size_t i, const Glyphs& g,
               const style::Style& st) {
  // Every cell is two columns wide, whichever branch is taken; `render` counts a row's lanes as `2
  // * lanes.size()` on that basis.
  if (i < lanes.size() && lanes[i]) {
    out += st.dim(g.lane);
    out += ' ';
  } else {
    out += "  ";
  }
}

// Two glyphs drawn as one coloured piece.
std::string pair(std::string_view a, std::string_view b, const style::Style& st) {
  std::string s(a);
  s += b;
  return st.dim(s);
}

void trim_blanks(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

// Only trailing free lanes are dropped; a free lane in the middle stays, so the lanes right of it
// keep their columns.
void drop_free_tail(Lanes& lanes) {
  while (!lanes.empty() && !lanes.back()) lanes.pop_back();
}

struct Branch {
  std::string_view name;
  bool is_default = false;
};

struct Discard {
  std::string_view name;
  std::uint64_t commits = 0;
  std::optional<std::string_view> lesson;
};

}  // namespace

// A parent entry that is not text is skipped, and `by` stays empty unless the member is text.
std::vector<Node> nodes(const Value::array_t& commits) {
  std::vector<Node> out;
  out.reserve(commits.size());
  for (const Value& c : commits) {
    Node n;
    n.commit = lj::text(lj::member(c, "commit"));
    for (const Value& p : lj::list(lj::member(c, "parents")))
      if (auto t = lj::text_if(p)) n.parents.emplace_back(*t);
    n.seq = lj::count(lj::member(c, "seq"));
    n.message = lj::text(lj::member(c, "message"));
    if (auto by = lj::text_if(lj::member(c, "by"))) n.by = std::string(*by);
    n.fork_point = lj::flag(lj::member(c, "fork_point"));
    out.push_back(std::move(n));
  }
  return out;
}

// Draws a line from `column` to the farthest of `others` (`m`): a tee at `column` and a corner at
// `m`. Between them, a corner joined to a rule marks another of `others`, a crossing marks a busy
// lane and a rule marks a free lane; lanes outside the span are drawn as ordinary cells. With four
// busy lanes, column 0 and others {2}, it gives "├─┼─╯ │".
std::string junction(const Lanes& lanes, std::size_t column, const std::vector<std::size_t>& others,
                     Junction kind, bool color, bool unicode) {
  const Glyphs& g = glyphs(unicode);
  const style::Style st = colouring(color);
  std::size_t m = column;
  for (std::size_t o : others) m = std::max(m, o);
  // The line reaches `m` even when `m` lies past the last lane, as it does for a lane `render` has
  // just appended.
  const std::size_t last = std::max(lanes.empty() ? 0 : lanes.size() - 1, m);
  const std::string_view corner = kind == Junction::Joining ? g.joining : g.branching;
  std::vector<bool> other(last + 1, false);
  for (std::size_t o : others) other[o] = true;
  std::string out;
  for (std::size_t i = 0; i <= last; ++i) {
    if (i < column || i > m) {
      lane_cell(out, lanes, i, g, st);
    } else if (i == column) {
      out += pair(g.tee, g.horizontal, st);
    } else if (i == m) {
      // `m` is tested before `other[i]`, so the farthest lane gets the bare corner and every
      // nearer one gets a corner joined to a rule.
      out += st.dim(std::string(corner) + " ");
    } else if (other[i]) {
      out += pair(corner, g.horizontal, st);
    } else if (i < lanes.size() && lanes[i]) {
      out += pair(g.crossing, g.horizontal, st);
    } else {
      out += pair(g.horizontal, g.horizontal, st);
    }
  }
  trim_blanks(out);
  return out;
}

std::vector<std::string> render(const Value& graph, const style::Style& st) {
  const Glyphs& g = glyphs(st.unicode);
  const std::vector<Node> list = nodes(lj::list(lj::member(graph, "commits")));

  // Branch heads and discard records by commit text, each keeping the order of its list.
  std::unordered_map<std::string_view, std::vector<Branch>> heads;
  for (const Value& b : lj::list(lj::member(graph, "branches")))
    heads[lj::text(lj::member(b, "head"))].push_back(
        {lj::text(lj::member(b, "name")), lj::flag(lj::member(b, "is_default"))});
  std::unordered_map<std::string_view, std::vector<Discard>> discards;
  for (const Value& d : lj::list(lj::member(graph, "discarded")))
    discards[lj::text(lj::member(d, "forked_at"))].push_back(
        {lj::text(lj::member(d, "name")), lj::count(lj::member(d, "commits")),
         lj::text_if(lj::member(d, "lesson"))});

  Lanes lanes;
  std::vector<Row> rows;
  auto finished = [&](std::string text) { rows.push_back(Row{std::move(text), false, {}, 0}); };

  for (const Node& n : list) {
    // The column: the first lane waiting for this commit; the others join it here.
    std::optional<std::size_t> column;
    std::vector<std::size_t> joining;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      if (!lanes[i] || *lanes[i] != n.commit) continue;
      if (!column)
        column = i;
      else
        joining.push_back(i);
    }
    // A commit that no lane waits for, such as a branch head, takes the first free lane or a new
    // lane at the end.
    if (!column) {
      auto free = std::find(lanes.begin(), lanes.end(), std::nullopt);
      column = static_cast<std::size_t>(free - lanes.begin());
      if (free == lanes.end()) lanes.emplace_back();
      lanes[*column] = n.commit;
    } else if (!joining.empty()) {
      finished(junction(lanes, *column, joining, Junction::Joining, st.color, st.unicode));
      for (std::size_t i : joining) lanes[i].reset();
      drop_free_tail(lanes);
    }
    const std::size_t c = *column;

    // Each discard record forked at this commit gets its own line above the commit row, with a
    // rule crossing every lane right of the column.
    if (auto it = discards.find(n.commit); it != discards.end()) {
      for (const Discard& d : it->second) {
        std::string line;
        for (std::size_t i = 0; i < lanes.size(); ++i) {
          if (i < c)
            lane_cell(line, lanes, i, g, st);
          else if (i == c)
            line += pair(g.tee, g.horizontal, st);
          else if (lanes[i])
            line += pair(g.crossing, g.horizontal, st);
          else
            line += pair(g.horizontal, g.horizontal, st);
        }
        line += st.warn(fmt::format("{} discarded {} ({} commit{})", g.discarded,
                                    st.safe(d.name, false), d.commits,
                                    d.commits == 1 ? "" : "s"));
        if (d.lesson) line += st.dim("  lesson: " + st.safe(*d.lesson, false));
        finished(std::move(line));
      }
    }

    // The commit row.
    const bool merge = n.parents.size() >= 2;
    Row row;
    row.commit = true;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      if (i == c) {
        row.drawn += merge || n.fork_point ? st.accent(g.commit) : st.primary(g.commit);
        row.drawn += ' ';
      } else {
        lane_cell(row.drawn, lanes, i, g, st);
      }
    }
    // `head` counts columns from the plain texts rather than from `drawn`, which holds the
    // styling. Each badge is counted as its name plus two, after a two-blank gap. With a 12-scalar
    // id and "seq 7", `head` is 12 + 2 + 5 = 19.
    const std::string id(support::unicode::cut_scalars(st.safe(n.commit, false), 12));
    const std::string seq = fmt::format("seq {}", n.seq);
    row.drawn += st.dim(id);
    row.drawn += "  ";
    row.drawn += st.dim(seq);
    std::size_t head = support::unicode::scalar_count(id) + 2 + seq.size();
    if (auto it = heads.find(n.commit); it != heads.end()) {
      for (const Branch& b : it->second) {
        const std::string name = st.safe(b.name, false);
        row.drawn += "  ";
        row.drawn += st.badge(name, b.is_default ? style::kBadgeDefault : style::kBadgeOther);
        head += 2 + support::unicode::scalar_count(name) + 2;
      }
    }
    if (merge) {
      row.drawn += "  " + st.accent("merge");
      head += 2 + 5;
    }
    if (n.fork_point) {
      row.drawn += "  " + st.accent("fork point");
      head += 2 + 10;
    }
    // With three lanes and `head` 19, `width` is 25.
    row.width = 2 * lanes.size() + head;
    if (!n.message.empty()) row.tail = st.primary(st.safe(n.message, false));
    if (n.by) {
      if (!row.tail.empty()) row.tail += "  ";
      row.tail += st.dim("by " + st.safe(registry::display_for_writer(*n.by), false));
    }
    rows.push_back(std::move(row));

    // Lanes below the row: the first parent continues the column, each further parent opens
    // a lane to its right, even when another lane already waits for it.
    if (n.parents.empty())
      lanes[c].reset();
    else
      lanes[c] = n.parents.front();
    // Each further parent takes the first free lane right of the column, or a new one appended at
    // the end. With column 0, lanes [a, b] and parents p1 and p2, lane 0 becomes p1 and p2 goes to
    // a new lane 2. The branching junction then runs from the column to those lanes.
    if (merge) {
      std::vector<std::size_t> opened;
      for (std::size_t p = 1; p < n.parents.size(); ++p) {
        std::size_t i = c + 1;
        while (i < lanes.size() && lanes[i]) ++i;
        if (i == lanes.size()) lanes.emplace_back();
        lanes[i] = n.parents[p];
        opened.push_back(i);
      }
      finished(junction(lanes, c, opened, Junction::Branching, st.color, st.unicode));
    }
    // A root commit frees its lane above, and trailing free lanes go here, so the next row is no
    // wider than it needs to be.
    drop_free_tail(lanes);
  }

  // Only commit rows count toward `widest`; junction and discard lines are never padded.
  std::size_t widest = 0;
  for (const Row& r : rows)
    if (r.commit) widest = std::max(widest, r.width);
  std::vector<std::string> out;
  out.reserve(rows.size() + 1);
  for (Row& r : rows) {
    if (!r.commit) {
      out.push_back(std::move(r.drawn));
    } else if (r.tail.empty()) {
      trim_blanks(r.drawn);
      out.push_back(std::move(r.drawn));
    } else {
      // Every tail starts two columns past the widest row. With widths 25 and 19, the narrower row
      // gets 25 − 19 + 2 = 8 blanks.
      r.drawn.append(widest - r.width + 2, ' ');
      r.drawn += r.tail;
      out.push_back(std::move(r.drawn));
    }
  }
  // Commits the graph left out are counted in one closing line, only when there is at least one.
  if (const std::uint64_t omitted = lj::count(lj::member(graph, "omitted")); omitted > 0)
    out.push_back(st.dim(fmt::format("{} {} older commit{} not shown; --limit shows more",
                                     g.ellipsis, omitted, omitted == 1 ? "" : "s")));
  return out;
}

}  // namespace lorimet::history
