// The text of a new project file, and the check line written as the plainest TOML string that
// reads back as the command.
#include <fmt/format.h>

#include "app/autopilot/config/config.hpp"
#include "support/unicode.hpp"

namespace lorimet::autopilot::config {
namespace {

constexpr std::string_view kHead =
    "# Lorimet autopilot for this repository, written by `lorimet init --project\n"
    "# --autopilot`. Delete the file, or run `lorimet autopilot off`, to stop it.\n"
    "# `lorimet autopilot status` reports what is in force.\n"
    "enabled = true\n"
    "\n"
    "[follow]\n"
    "# Memory follows the git branch: switching branches in git switches the\n"
    "# memory branch of the same name, forking it from the branch you came from\n"
    "# the first time; merging a branch in git merges its memory the same way.\n"
    "git_branch = true\n"
    "\n"
    "[fork]\n"
    "# Memory is forked before a risky action and merged or discarded by the\n"
    "# outcome. Only where a client's own hooks are installed (`lorimet autopilot\n"
    "# status` says which); nothing here runs without them.\n"
    "before_risky = true\n"
    "# The command that decides whether a risky action worked. It runs in this\n"
    "# repository, and only because this file names it. Without one, a shell\n"
    "# command is judged by its own outcome (a failure the client reports, the\n"
    "# trailing `exit: N` line Claude Code's wrapper prints, then the exit\n"
    "# status) and an edit sweep is kept as a fork for you to merge or discard.\n";

constexpr std::string_view kTail =
    "# Seconds the check may take before it counts as failed.\n"
    "timeout_seconds = 300\n"
    "# An edit sweep touching more than this many distinct files is risky.\n"
    "max_files = 5\n"
    "# Regular expressions of this project's own, and built-in rules switched off\n"
    "# by name. `lorimet autopilot rules` lists the built-in ones.\n"
    "extra_rules = []\n"
    "ignore_rules = []\n";

constexpr std::string_view kExampleLine = "# check = \"cargo test\"";

// Below U+0020 other than tab and line feed, or U+007F: never raw in a TOML string.
bool control(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b < 0x20 && c != '\t' && c != '\n') || b == 0x7f;
}

bool has(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

bool any_control(std::string_view s) {
  for (char c : s)
    if (control(c)) return true;
  return false;
}

// A basic string with escapes only where TOML needs them. In the multi-line form a line feed
// stays raw and a double quote is escaped only where it would make three in a row.
std::string escaped(std::string_view command, bool multi_line) {
  std::string out;
  int quotes = 0;  // raw double quotes just written
  for (char c : command) {
    if (c == '"') {
      if (multi_line && quotes < 2) {
        out += c;
        ++quotes;
      } else {
        out += "\\\"";
        quotes = 0;
      }
      continue;
    }
    quotes = 0;
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += multi_line ? "\n" : "\\n";
    } else if (control(c)) {
      switch (c) {
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: fmt::format_to(std::back_inserter(out), "\\u{:04X}", static_cast<unsigned char>(c));
      }
    } else {
      out += c;
    }
  }
  return out;
}

std::string check_line(std::string_view command) {
  const bool line_feed = has(command, "\n");
  const bool controls = any_control(command);
  // A line feed right after a multi-line opening delimiter is dropped by the reader, so one
  // goes there whenever the command has lines of its own.
  const std::string_view lead = line_feed ? "\n" : "";
  if (!has(command, "\"") && !has(command, "\\") && !line_feed && !controls)
    return fmt::format("check = \"{}\"", command);
  if (!has(command, "'") && !line_feed && !controls) return fmt::format("check = '{}'", command);
  if (!has(command, "\\") && !controls && !has(command, "\"\"\""))
    return fmt::format("check = \"\"\"{}{}\"\"\"", lead, command);
  if (!controls && !has(command, "'''"))
    return fmt::format("check = '''{}{}'''", lead, command);
  if (line_feed) return fmt::format("check = \"\"\"{}{}\"\"\"", lead, escaped(command, true));
  return fmt::format("check = \"{}\"", escaped(command, false));
}

}  // namespace

std::string template_(const std::optional<std::string>& check) {
  std::string line(kExampleLine);
  if (check) {
    // A command `read` would refuse keeps the example, so the new file is always usable.
    const std::string trimmed = support::unicode::trim_white_space(*check);
    if (!has(trimmed, "\n") && support::unicode::scalar_count(trimmed) <= kMaxCheckChars)
      line = check_line(*check);
  }
  std::string out;
  out.reserve(kHead.size() + line.size() + kTail.size() + 1);
  out += kHead;
  out += line;
  out += '\n';
  out += kTail;
  return out;
}

}  // namespace lorimet::autopilot::config
