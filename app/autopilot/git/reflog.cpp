// The HEAD reflog: reading what git appended since a cursor, and the two messages the follower
// acts on.
//
// Git appends a reflog line with one write, which a reader can catch half done; a torn last line
// read as if whole would name a branch by a prefix of its name. So only lines that end in a line
// feed are taken, and the cursor stops after the last one: the rest is read once it is whole.
#include <algorithm>

#include "app/autopilot/git/repo.hpp"
#include "support/fs.hpp"
#include "support/unicode.hpp"

namespace lorimet::autopilot::git {

namespace unicode = support::unicode;

namespace {

constexpr std::string_view kCheckout = "checkout: moving from ";
constexpr std::string_view kTo = " to ";
constexpr std::string_view kMerge = "merge ";
constexpr std::string_view kColon = ": ";
constexpr std::string_view kFastForward = "Fast-forward";
constexpr std::string_view kMergeMadeBy = "Merge made by";

}  // namespace

std::optional<std::pair<std::string, std::string>> ReflogLine::checkout() const {
  const std::string_view m = message;
  if (!m.starts_with(kCheckout)) return std::nullopt;
  const std::string_view rest = m.substr(kCheckout.size());
  const std::size_t to = rest.rfind(kTo);
  if (to == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(rest.substr(0, to)), std::string(rest.substr(to + kTo.size()))};
}

std::optional<std::string> ReflogLine::merged_branch() const {
  const std::string_view m = message;
  if (!m.starts_with(kMerge)) return std::nullopt;
  const std::string_view rest = m.substr(kMerge.size());
  const std::size_t colon = rest.rfind(kColon);
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string how = unicode::trim_white_space(rest.substr(colon + kColon.size()));
  const std::string_view said = how;
  if (said != kFastForward && !(said.size() > kFastForward.size() && said.starts_with(kMergeMadeBy)))
    return std::nullopt;
  return std::string(rest.substr(0, colon));
}

std::optional<ReflogLine> parse_reflog_line(std::string_view line) {
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  return ReflogLine{std::string(unicode::strip_white_space_end(line.substr(tab + 1)))};
}

ReflogRead take_lines(std::string_view bytes, std::uint64_t offset, bool line_start,
                      std::uint64_t end_without_line) {
  ReflogRead out;
  const std::size_t last = bytes.rfind('\n');
  if (last == std::string_view::npos) {
    out.end = end_without_line;
    return out;
  }
  out.end = offset + last + 1;
  std::size_t at = 0;
  if (!line_start) at = bytes.find('\n') + 1;
  while (at <= last) {
    const std::size_t lf = bytes.find('\n', at);
    std::string_view line = bytes.substr(at, lf - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto parsed = parse_reflog_line(unicode::lossy_utf8(line))) out.lines.push_back(std::move(*parsed));
    at = lf + 1;
  }
  return out;
}

ReflogRead Repo::reflog_since(std::optional<std::uint64_t> cursor) const {
  auto file = support::fs::open_regular(git_dir_ / "logs" / "HEAD");
  if (!file) return {};
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(file->status().st_size, 0));
  if (!cursor || *cursor >= size) return ReflogRead{{}, size};

  const std::uint64_t floor = size > kReflogWindow ? size - kReflogWindow : 0;
  const std::uint64_t offset = std::max(*cursor, floor);
  // One byte before the window tells whether it begins a line.
  const std::uint64_t from = offset == 0 ? 0 : offset - 1;
  std::string bytes(static_cast<std::size_t>(size - from), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    auto n = file->read_at(from + got, bytes.data() + got, bytes.size() - got);
    if (!n) return ReflogRead{{}, size};
    if (*n == 0) break;  // cut short meanwhile: what was read stands
    got += *n;
  }
  bytes.resize(got);
  bool line_start = true;
  std::string_view window = bytes;
  if (offset > 0) {
    if (window.empty()) return ReflogRead{{}, size};
    line_start = window.front() == '\n';
    window.remove_prefix(1);
  }
  // A cursor waits at its place for a line to be finished; a window that skipped ahead does not
  // wait for a line longer than itself.
  return take_lines(window, offset, line_start, offset == *cursor ? *cursor : size);
}

}  // namespace lorimet::autopilot::git
