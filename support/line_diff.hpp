#pragma once
// A line diff: the shortest edit script between two texts taken line by line (Myers' algorithm
// in linear space, after the common head and tail are set aside), and its rendering in the
// unified format with context lines.
//
//   std::string patch = line_diff::unified(old_text, new_text, "a/AGENTS.md", "b/AGENTS.md");
//
// Lines are compared with their line endings, so a line that lost its final line feed, or that
// changed from "\n" to "\r\n", counts as changed. Time grows with the text's length times the
// number of changed lines; memory with the length only.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lorimet::support::line_diff {

// The text cut after every line feed; a last line without one is a line too. "" has no lines.
std::vector<std::string_view> lines(std::string_view text);

// One step of an edit script. Keep: old line `a` equals new line `b`; Remove: old line `a`
// goes; Add: new line `b` comes.
struct Step {
  enum Kind { Keep, Remove, Add } kind;
  std::size_t a = 0;
  std::size_t b = 0;
  bool operator==(const Step&) const = default;
};

// A shortest edit script turning `old_lines` into `new_lines`, in order. Within a run of
// changes, removals come before additions.
std::vector<Step> script(const std::vector<std::string_view>& old_lines,
                         const std::vector<std::string_view>& new_lines);

// The unified diff of `old_text` against `new_text`: "--- {old_label}" and "+++ {new_label}",
// then hunks "@@ -start,count +start,count @@" (a count of 1 is left out; a side with no lines
// starts at the line before) with up to `context` unchanged lines around each change, hunks
// whose context would touch joined into one. Each line keeps its own ending; a last line
// without a line feed is followed by a line feed and "\ No newline at end of file". Equal
// texts give "".
std::string unified(std::string_view old_text, std::string_view new_text,
                    std::string_view old_label, std::string_view new_label,
                    std::size_t context = 3);

}  // namespace lorimet::support::line_diff
