/*
 * Formats one event of the daemon's stream as a single terminal line. Connected and disconnected
 * events get a fixed short shape. Every other event becomes cells: the time, the client padded to
 * 14 columns, the operation padded to 9 and coloured by its class, then an optional key, detail,
 * branch and failure note. Each client-supplied text goes through st.safe before it is coloured.
 */
#include "app/render/event.hpp"

#include <array>
#include <string_view>

#include "support/unicode.hpp"

namespace lorimet::render {

namespace {

namespace uni = support::unicode;

// Operations shown in the accent colour. kWarnOps lists those shown as warnings, and any other
// operation is shown in the primary colour.
constexpr std::array<std::string_view, 10> kAccentOps{"fork",   "done",   "plan",    "merge",
                                                      "claim",  "ready",  "resume",  "lesson",
                                                      "handoff", "maintain"};
constexpr std::array<std::string_view, 6> kWarnOps{"del",     "flag",    "delete",
                                                   "reopen",  "discard", "release"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view op) {
  for (std::string_view x : list)
    if (x == op) return true;
  return false;
}

}  // namespace

std::string event(const events::Event& e, const style::Style& st) {
  // safe with false keeps line breaks out of every cell, so an event always stays on one line.
  const std::string time = st.dim(st.safe(events::local_clock(e.time), false));
  const std::string client = st.safe(e.client, false);
  if (e.kind == "connected") {
    std::string line = time + "  " + st.accent(st.unicode ? "●" : "*") + " " +
                       st.strong(client) + " connected";
    if (e.namespace_) line += st.dim("  project " + st.safe(*e.namespace_, false));
    return line;
  }
  if (e.kind == "disconnected")
    return time + "  " + st.dim(st.unicode ? "○" : "o") + " " + st.primary(client) +
           " disconnected";

  std::string line = time;
  // The padding width comes from the plain safe text, so colour escape sequences do not count
  // against the 14 columns.
  line += "  " + uni::padded(st.primary(client), client.size(), 14);
  // An event without an operation shows "?" in the primary colour.
  const std::string op = e.operation ? st.safe(*e.operation, false) : std::string("?");
  std::string marked_op;
  // Classification compares the raw operation text, not its safe form.
  if (e.operation && among(kAccentOps, *e.operation))
    marked_op = st.accent(op);
  else if (e.operation && among(kWarnOps, *e.operation))
    marked_op = st.warn(op);
  else
    marked_op = st.primary(op);
  line += "  " + uni::padded(marked_op, op.size(), 9);
  if (e.key) line += "  " + st.primary(st.safe(*e.key, false));
  if (e.detail) {
    const std::string d = st.safe(*e.detail, false);
    line += "  ";
    // The detail "fresh" is accented, "stale" is warned, and any other detail is dimmed.
    if (*e.detail == "fresh")
      line += st.accent(d);
    else if (*e.detail == "stale")
      line += st.warn(d);
    else
      line += st.dim(d);
  }
  if (e.branch) line += "  " + st.dim("on " + st.safe(*e.branch, false));
  // A failed event without error text still says why it failed: "unknown error".
  if (!e.ok) line += "  " + st.warn("failed: " + (e.error ? st.safe(*e.error, false) : std::string("unknown error")));
  return line;
}

}  // namespace lorimet::render
