// Reading a client hook event, and the text helpers that judge a step by its output.
#include <algorithm>
#include <charconv>
#include <limits>

#include "app/autopilot_hook/hook.hpp"
#include "app/autopilot_hook/lines.hpp"
#include "support/fs.hpp"
#include "support/json_read.hpp"
#include "support/unicode.hpp"

namespace lorimet::autopilot_hook {
namespace {

namespace json = support::json;

// Gives a member's text only when it is a JSON string; a number or null under that name counts as
// absent, as Input's fields require.
std::optional<std::string> text_member(const json::Value& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Accepts an integer whether the parser stored it signed or unsigned; an unsigned value above the
// signed 64-bit maximum, such as 18446744073709551615, and any floating or non-number value give
// none.
std::optional<std::int64_t> integer_member(const json::Value& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

const json::Value* object_member(const json::Value& object, std::string_view name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

// A decimal integer with at most one leading sign that fits a signed 64-bit value.
std::optional<std::int64_t> integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A second sign, as in "+-5", is refused, as is a lone sign.
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  // Read the magnitude unsigned, so the most negative value fits.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Trailing characters ("12 ", "12x") and values beyond the unsigned range fail here; callers
  // trim white space first.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  // Example: "-9223372036854775808" reads as magnitude kMax + 1, which only the negative side
  // allows, and maps straight to the minimum because negating it as a signed value would overflow.
  if (magnitude > kMax + 1) return std::nullopt;
  return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(magnitude);
}

std::string slashes(std::string text) {
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

}  // namespace

std::optional<Input> Input::parse(std::string_view text) {
  auto value = support::json_read::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value& event = *value;
  Input in;
  auto name = text_member(event, "hook_event_name");
  // An event without a text hook_event_name is not read at all; every other member may be missing.
  if (!name) return std::nullopt;
  in.event = std::move(*name);
  in.cwd = text_member(event, "cwd");
  in.tool = text_member(event, "tool_name");
  in.tool_use_id = text_member(event, "tool_use_id");
  if (const json::Value* tool_input = object_member(event, "tool_input")) {
    in.command = text_member(*tool_input, "command");
    in.file = text_member(*tool_input, "file_path");
    // notebook_path is used only when file_path is missing or not text.
    if (!in.file) in.file = text_member(*tool_input, "notebook_path");
  }
  in.error = text_member(event, "error");
  if (const json::Value* response = object_member(event, "tool_response")) {
    const std::string out = text_member(*response, "stdout").value_or("");
    const std::string err = text_member(*response, "stderr").value_or("");
    // Example: stdout "a" and stderr "b" give "a\nb"; only one non-empty gives that one alone;
    // both empty still give a present, empty output, unlike a missing tool_response.
    in.output = !out.empty() && !err.empty() ? out + "\n" + err : out.empty() ? err : out;
    in.exit_code = integer_member(*response, "exit_code");
  }
  return in;
}

LastLines last_lines(std::string_view text) {
  LastLines found;
  std::size_t start = 0;
  // The `<=` lets an empty text, or the piece after a final "\n", be visited once; blank lines
  // never replace a kept one. Example: "a\n\nb\n" gives last "b" and above "a".
  while (start <= text.size()) {
    const std::size_t feed = text.find('\n', start);
    const std::string_view line =
        text.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
    if (std::string t = support::unicode::trim_white_space(line); !t.empty()) {
      found.above = std::move(found.last);
      found.last = std::move(t);
    }
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  return found;
}

std::optional<std::string> last_line(std::string_view text) { return last_lines(text).last; }

std::optional<std::int64_t> exit_code_of(std::string_view failure) {
  // Only the first line counts: "Exit code 2\nmore" gives 2, while a code on a later line gives
  // none.
  std::string_view first = failure.substr(0, failure.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  const std::string line = support::unicode::trim_white_space(first);
  constexpr std::string_view kLead = "Exit code ";
  if (!line.starts_with(kLead)) return std::nullopt;
  return integer(support::unicode::trim_white_space(std::string_view(line).substr(kLead.size())));
}

std::optional<std::int64_t> wrapped_exit_of(std::string_view output) {
  const std::optional<std::string> line = last_line(output);
  // The line is already trimmed; "exit: 3" gives 3, while "exit:" alone or "exit: x" give none.
  if (!line || line->size() <= 4 || !line->starts_with("exit:")) return std::nullopt;
  return integer(support::unicode::trim_white_space(std::string_view(*line).substr(5)));
}

std::string file_key(const std::filesystem::path& root, std::string_view file) {
  const std::string whole = slashes(std::string(file));
  const std::string base = slashes(support::unicode::lossy_utf8(root.native()));
  // Compared component by component, so the root `/work/repo` does not lead `/work/repo2/x`.
  const auto root_parts = support::fs::path_components(base);
  const auto file_parts = support::fs::path_components(whole);
  // The root leads only when all its components match and at least one more follows, so the root
  // itself and unrelated paths keep their whole text.
  if (root_parts.empty() || file_parts.size() <= root_parts.size() ||
      !std::equal(root_parts.begin(), root_parts.end(), file_parts.begin()))
    return whole;
  // The rest of the file's own text, from its first component below the root.
  const std::string_view rest = file_parts[root_parts.size()];
  // The kept part starts at that component's offset within `whole`. Example: root /work/repo and
  // file /work/repo/src/a.cc give "src/a.cc".
  return whole.substr(static_cast<std::size_t>(rest.data() - whole.data()));
}

}  // namespace lorimet::autopilot_hook
