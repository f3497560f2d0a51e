/*
 * Computes a line diff. Lines are first turned into integer ids, the equal head and tail are set
 * aside, and Search bisects the rest recursively at middle snakes, collecting the corner points of
 * a shortest path. script walks those corners into Keep/Remove/Add steps and moves removals ahead
 * within each run of changes. unified builds running counts of old and new lines over the steps,
 * groups changes and their context into hunks, and prints each line through add_line. Search holds
 * references to the two id vectors, so they must outlive it; it reuses its two diagonal tables on
 * every call.
 */
#include "support/line_diff.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace lorimet::support::line_diff {

namespace {

using Index = std::ptrdiff_t;

// A point in the edit graph; a step right is a removal, a step down an addition, a diagonal step a
// kept line.
struct Point {
  Index x = 0;  // old lines taken
  Index y = 0;  // new lines taken
};

// A region of the edit graph: old lines [left, right), new lines [top, bottom).
struct Box {
  Index left, top, right, bottom;
  Index width() const { return right - left; }
  Index height() const { return bottom - top; }
  Index size() const { return width() + height(); }
  Index delta() const { return width() - height(); }
};

// Each line as a small number, equal lines sharing one, so that comparing is cheap.
struct Numbered {
  std::vector<std::uint32_t> a;
  std::vector<std::uint32_t> b;
};

// Ids are given in order of first appearance, since ids.size() is read before the insert: old
// ["x","y"] and new ["y","z"] give a = {0,1} and b = {1,2}.
Numbered number(const std::vector<std::string_view>& old_lines,
                const std::vector<std::string_view>& new_lines) {
  std::unordered_map<std::string_view, std::uint32_t> ids;
  ids.reserve(old_lines.size() + new_lines.size());
  const auto id = [&](std::string_view line) {
    return ids.try_emplace(line, static_cast<std::uint32_t>(ids.size())).first->second;
  };
  Numbered out;
  out.a.reserve(old_lines.size());
  out.b.reserve(new_lines.size());
  for (std::string_view line : old_lines) out.a.push_back(id(line));
  for (std::string_view line : new_lines) out.b.push_back(id(line));
  return out;
}

class Search {
 public:
  Search(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) : a_(a), b_(b) {}

  // The corners of a shortest path through `box`, from its top left to its bottom right;
  // false when the box is empty (nothing to add).
  bool path(const Box& box, std::vector<Point>& out) {
    // A box of size zero has no snake, and its one point equals both corners. The caller then
    // records the snake end itself, so the corners come out in path order without repeats.
    const auto snake = middle_snake(box);
    if (!snake) return false;
    const auto [start, finish] = *snake;
    if (!path({box.left, box.top, start.x, start.y}, out)) out.push_back(start);
    if (!path({finish.x, finish.y, box.right, box.bottom}, out)) out.push_back(finish);
    return true;
  }

 private:
  // The snake in the middle of a shortest path through the box: searched from both corners at
  // once until the two searches overlap.
  std::optional<std::pair<Point, Point>> middle_snake(const Box& box) {
    if (box.size() == 0) return std::nullopt;
    // Half the longest possible edit distance, rounded up: a box of size 5 gives max 3. off shifts
    // diagonals -(max+1)..max+1 to indexes 0..2max+2, which covers the k-1 and k+1 reads at d =
    // max.
    const Index max = (box.size() + 1) / 2;
    const Index off = max + 1;
    forward_.assign(static_cast<std::size_t>(2 * max + 3), 0);
    backward_.assign(static_cast<std::size_t>(2 * max + 3), 0);
    const auto vf = [&](Index k) -> Index& { return forward_[static_cast<std::size_t>(off + k)]; };
    const auto vb = [&](Index c) -> Index& { return backward_[static_cast<std::size_t>(off + c)]; };
    // Seeds chosen so that d = 0 starts the forward search at the top-left corner and the backward
    // search at the bottom-right, by taking the k+1 / c+1 branch.
    vf(1) = box.left;
    vb(1) = box.bottom;
    const Index delta = box.delta();
    // The searches meet on the forward pass when delta is odd and on the backward pass when it is
    // even. Checking on the wrong pass could miss a shortest path.
    const bool odd = (delta & 1) != 0;
    for (Index d = 0; d <= max; ++d) {
      for (Index k = d; k >= -d; k -= 2) {
        const Index c = k - delta;
        Index px;
        Index x;
        // Step down from diagonal k+1 at the lower edge, or when that diagonal reached further;
        // otherwise step right from k-1. (px, py) is the point before that single edit, so the
        // returned snake includes it.
        if (k == -d || (k != d && vf(k - 1) < vf(k + 1))) {
          px = vf(k + 1);
          x = px;
        } else {
          px = vf(k - 1);
          x = px + 1;
        }
        Index y = box.top + (x - box.left) - k;
        const Index py = (d == 0 || x != px) ? y : y - 1;
        while (x < box.right && y < box.bottom && a_[x] == b_[y]) ++x, ++y;
        vf(k) = x;
        // c is this diagonal in backward numbering. The backward search has covered it at d-1
        // steps, and a forward y past the backward y means the two paths overlap.
        if (odd && c >= -(d - 1) && c <= d - 1 && y >= vb(c)) return {{{px, py}, {x, y}}};
      }
      for (Index c = d; c >= -d; c -= 2) {
        const Index k = c + delta;
        Index py;
        Index y;
        if (c == -d || (c != d && vb(c - 1) > vb(c + 1))) {
          py = vb(c + 1);
          y = py;
        } else {
          py = vb(c - 1);
          y = py - 1;
        }
        Index x = box.left + (y - box.top) + k;
        const Index px = (d == 0 || y != py) ? x : x + 1;
        while (x > box.left && y > box.top && a_[x - 1] == b_[y - 1]) --x, --y;
        vb(c) = y;
        // The backward snake runs toward the top-left, so its ends are swapped to give start
        // before finish.
        if (!odd && k >= -d && k <= d && x <= vf(k)) return {{{x, y}, {px, py}}};
      }
    }
    return std::nullopt;  // not reached: the searches always meet by d = max
  }

  const std::vector<std::uint32_t>& a_;
  const std::vector<std::uint32_t>& b_;
  std::vector<Index> forward_;
  std::vector<Index> backward_;
};

// Within each run of changes, removals first (the order the unified format shows).
void removals_first(std::vector<Step>& steps) {
  std::size_t i = 0;
  while (i < steps.size()) {
    if (steps[i].kind == Step::Keep) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < steps.size() && steps[end].kind != Step::Keep) ++end;
    std::stable_partition(steps.begin() + static_cast<Index>(i), steps.begin() + static_cast<Index>(end),
                          [](const Step& s) { return s.kind == Step::Remove; });
    i = end;
  }
}

void add_line(std::string& out, char mark, std::string_view line) {
  out += mark;
  out += line;
  // Any line without a line feed gets the marker. lines() yields that only for the last line of a
  // text.
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

// "-start,count" for one side of a hunk header.
std::string side(char mark, std::size_t before, std::size_t count) {
  // An empty side names the line before it. before 4 gives "-5,2" for count 2, "-5" for count 1
  // and "-4,0" for count 0.
  const std::size_t start = count == 0 ? before : before + 1;
  if (count == 1) return fmt::format("{}{}", mark, start);
  return fmt::format("{}{},{}", mark, start, count);
}

}  // namespace

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    // "a\nb" gives ["a\n", "b"]; the last piece keeps no line feed.
    const std::size_t lf = text.find('\n', at);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

std::vector<Step> script(const std::vector<std::string_view>& old_lines,
                         const std::vector<std::string_view>& new_lines) {
  const std::size_t n = old_lines.size();
  const std::size_t m = new_lines.size();
  std::size_t head = 0;
  while (head < n && head < m && old_lines[head] == new_lines[head]) ++head;
  std::size_t tail = 0;
  // The bound n - head stops the tail from overlapping the head. Old [x,y,x] against new [x,x]
  // gives head 1 and tail 1, leaving old [1,2) against nothing.
  while (tail < n - head && tail < m - head &&
         old_lines[n - 1 - tail] == new_lines[m - 1 - tail])
    ++tail;

  std::vector<Step> steps;
  steps.reserve(std::max(n, m) + 8);
  for (std::size_t i = 0; i < head; ++i) steps.push_back({Step::Keep, i, i});

  // All lines are numbered, not just the middle, so Search indexes with the original line numbers.
  const Numbered numbered = number(old_lines, new_lines);
  Search search(numbered.a, numbered.b);
  std::vector<Point> corners;
  const Box middle{static_cast<Index>(head), static_cast<Index>(head), static_cast<Index>(n - tail),
                   static_cast<Index>(m - tail)};
  // An empty middle box adds no corners, and the loop below then emits nothing.
  search.path(middle, corners);
  const auto diagonal = [&](Index& x, Index& y, const Point& to) {
    while (x < to.x && y < to.y && numbered.a[x] == numbered.b[y]) {
      steps.push_back({Step::Keep, static_cast<std::size_t>(x), static_cast<std::size_t>(y)});
      ++x, ++y;
    }
  };
  for (std::size_t i = 1; i < corners.size(); ++i) {
    Index x = corners[i - 1].x;
    Index y = corners[i - 1].y;
    const Point to = corners[i];
    diagonal(x, y, to);
    // Each segment is treated as diagonal moves, at most one Add or Remove, then diagonal moves.
    // The side with more lines left decides which edit it is.
    if (to.x - x < to.y - y) {
      steps.push_back({Step::Add, static_cast<std::size_t>(x), static_cast<std::size_t>(y)});
      ++y;
    } else if (to.x - x > to.y - y) {
      steps.push_back({Step::Remove, static_cast<std::size_t>(x), static_cast<std::size_t>(y)});
      ++x;
    }
    diagonal(x, y, to);
  }
  for (std::size_t i = 0; i < tail; ++i)
    steps.push_back({Step::Keep, n - tail + i, m - tail + i});
  removals_first(steps);
  return steps;
}

std::string unified(std::string_view old_text, std::string_view new_text,
                    std::string_view old_label, std::string_view new_label, std::size_t context) {
  if (old_text == new_text) return {};
  const std::vector<std::string_view> a = lines(old_text);
  const std::vector<std::string_view> b = lines(new_text);
  const std::vector<Step> steps = script(a, b);
  // Lines of each side before each step.
  std::vector<std::size_t> before_a(steps.size() + 1, 0);
  std::vector<std::size_t> before_b(steps.size() + 1, 0);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    before_a[i + 1] = before_a[i] + (steps[i].kind != Step::Add ? 1 : 0);
    before_b[i + 1] = before_b[i] + (steps[i].kind != Step::Remove ? 1 : 0);
  }

  std::string out = fmt::format("--- {}\n+++ {}\n", old_label, new_label);
  const std::size_t n = steps.size();
  std::size_t i = 0;
  std::size_t floor = 0;  // the end of the previous hunk
  while (i < n) {
    while (i < n && steps[i].kind == Step::Keep) ++i;
    if (i == n) break;
    // Context reaches back at most `context` steps, and never before the previous hunk's end, so
    // hunks never share a line.
    const std::size_t start = std::max(floor, i >= context ? i - context : 0);
    std::size_t end = i;
    for (;;) {
      while (end < n && steps[end].kind != Step::Keep) ++end;
      std::size_t next = end;
      while (next < n && steps[next].kind == Step::Keep && next - end <= 2 * context) ++next;
      if (next < n && steps[next].kind != Step::Keep && next - end <= 2 * context) {
        end = next;
        continue;
      }
      break;
    }
    const std::size_t stop = std::min(n, end + context);
    // Start and count of each side come from the running counts at the hunk's first and past-last
    // steps.
    out += fmt::format("@@ {} {} @@\n", side('-', before_a[start], before_a[stop] - before_a[start]),
                       side('+', before_b[start], before_b[stop] - before_b[start]));
    for (std::size_t s = start; s < stop; ++s) {
      const Step& step = steps[s];
      switch (step.kind) {
        case Step::Keep: add_line(out, ' ', a[step.a]); break;
        case Step::Remove: add_line(out, '-', a[step.a]); break;
        case Step::Add: add_line(out, '+', b[step.b]); break;
      }
    }
    floor = stop;
    i = stop;
  }
  return out;
}

}  // namespace lorimet::support::line_diff
