/*
 * Builds the command-line forms of a Launch and tests whether some output names its program. argv
 * and spawn_argv both go through vector_of and differ only in the first element: the program as
 * lossy UTF-8 text, or its own bytes. display joins argv for people to read. is_named_in looks for
 * the program's text with both sides turned to forward slashes and refuses any match that a name
 * character continues. with_data_dir adds `--data-dir` and an absolute, lexically normalised
 * directory after the existing arguments.
 */
#include "app/launch/launch.hpp"

#include <algorithm>
#include <utility>

#include "support/unicode.hpp"

namespace lorimet::launch {

namespace {

// Both the needle and the haystack pass through here, so "C:\bin\lorimet" and "C:/bin/lorimet"
// match each other.
std::string with_forward_slashes(std::string_view text) {
  std::string out(text);
  std::ranges::replace(out, '\\', '/');
  return out;
}

// A byte that, right after a program's name, would make the name longer.
bool continues_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Room for the program, `args` and `extra` is reserved once; empty words stay as empty elements.
std::vector<std::string> vector_of(std::string first, const std::vector<std::string>& args,
                                   const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  out.reserve(1 + args.size() + extra.size());
  out.push_back(std::move(first));
  append_words(out, args);
  append_words(out, extra);
  return out;
}

}  // namespace

std::string Launch::program_text() const {
  return support::unicode::lossy_utf8(program.native());
}

std::vector<std::string> Launch::argv(const std::vector<std::string>& extra) const {
  return vector_of(program_text(), args, extra);
}

std::vector<std::string> Launch::spawn_argv(const std::vector<std::string>& extra) const {
  return vector_of(program.native(), args, extra);
}

// Example: program "/opt/my tools/lorimet" with args {"mcp"} gives "/opt/my tools/lorimet" in
// double quotes, then a space and mcp; tabs and quotes inside an element are neither quoted nor
// escaped.
std::string Launch::display(const std::vector<std::string>& extra) const {
  std::string line;
  bool first = true;
  for (const std::string& element : argv(extra)) {
    if (!first) line += ' ';
    first = false;
    if (element.find(' ') != std::string::npos) {
      line += '"';
      line += element;
      line += '"';
    } else {
      line += element;
    }
  }
  return line;
}

bool Launch::is_named_in(std::string_view output) const {
  const std::string needle = with_forward_slashes(program_text());
  // An empty needle would be found at every position, so an empty program is named nowhere.
  if (needle.empty()) return false;
  const std::string haystack = with_forward_slashes(output);
  // The search moves on by one byte, not by the needle's length, so a later match that overlaps a
  // refused one is still tried.
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    const std::size_t end = at + needle.size();
    // A dot ends the name unless a name character follows it. For the needle "/bin/lorimet",
    // "/bin/lorimet." and "/bin/lorimet mcp" match, while "/bin/lorimet2" and "/bin/lorimet.sh" do
    // not.
    const bool longer_name =
        end < haystack.size() &&
        (continues_name(haystack[end]) ||
         (haystack[end] == '.' && end + 1 < haystack.size() && continues_name(haystack[end + 1])));
    if (!longer_name) return true;
  }
  return false;
}

Launch with_data_dir(Launch launch, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
  // When absolute() fails, the directory is kept as given rather than failing the whole launch.
  if (ec) absolute = dir;
  absolute = absolute.lexically_normal();
  // "/data/" names the folder "/data" does.
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  launch.args.push_back("--data-dir");
  launch.args.push_back(absolute.native());
  return launch;
}

}  // namespace lorimet::launch
