#pragma once
// The tree that `log --graph` prints: every branch of the store drawn newest first, one line
// per commit, with lanes of descent, the lines where lanes join or a merge opens one, the
// remembered discarded attempts with their lessons, branch badges and a closing line for the
// commits left out.
//
// Everything here is a pure function of the history description (the JSON value the executor
// writes under "graph") and a Style. The description may come from a daemon, so it is read
// leniently: a missing or mistyped member takes its default and nothing fails.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/style/style.hpp"
#include "support/json.hpp"

namespace lorimet::history {

using Value = support::json::Value;

// One element of "commits", read leniently.
struct Node {
  std::string commit;                // "commit" text, else empty
  std::vector<std::string> parents;  // the text elements of "parents", in order
  std::uint64_t seq = 0;             // "seq" when a non-negative integer, else 0
  std::string message;               // "message" text, else empty (null included)
  std::optional<std::string> by;     // "by" text, else absent
  bool fork_point = false;           // "fork_point" when the boolean true
};

// The elements of "commits", each made a Node, in the same order.
std::vector<Node> nodes(const Value::array_t& commits);

// A lane's slot: free (nullopt) or the commit text it waits for.
using Lanes = std::vector<std::optional<std::string>>;

enum class Junction : std::uint8_t { Joining, Branching };

// One connector line: the tee at `column`, horizontals across to the farthest of `others`,
// a corner at each of `others` (joining "╯" or branching "╮"), lane glyphs for lanes outside
// that span that hold a commit. Trailing blanks are removed (with colour on the corner's blank
// is inside the colour and stays).
std::string junction(const Lanes& lanes, std::size_t column, const std::vector<std::size_t>& others,
                     Junction kind, bool color, bool unicode);

// One drawn line before the tails are aligned: a finished text (connector and discarded lines),
// or a commit row whose tail is placed in a common column.
struct Row {
  std::string drawn;  // the whole finished text, or a commit row's lane cells and head
  bool commit = false;
  std::string tail;        // commit rows: message and writer, possibly empty
  std::size_t width = 0;   // commit rows: 2 x lanes + characters of the head without colour
};

// The lines `log --graph` prints for the description `graph`, without line ends. Only the
// style's `color` and `unicode` are read; nothing is cut to the terminal. Text from the
// description (ids, names, messages, writers, lessons) goes through Style::safe.
std::vector<std::string> render(const Value& graph, const style::Style& st);

}  // namespace lorimet::history
