#include "app/run/script.hpp"

#include <unistd.h>

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/cli/readers.hpp"
#include "app/cli/tree.hpp"
#include "app/exec/exec.hpp"
#include "app/run/context.hpp"
#include "app/run/emit.hpp"
#include "core/db.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/os_error.hpp"
#include "support/unicode.hpp"

namespace lorimet::run {

namespace {

using Failure = std::unexpected<std::string>;

// The whole script as UTF-8 text. Nothing runs unless all of it reads.
std::expected<std::string, std::string> read_script(const std::string& script) {
  std::string text;
  if (script == "-") {
    if (::isatty(0) == 1)
      return Failure("reading a script from a terminal: pipe one in, or pass a file path");
    if (auto read = support::fs::read_fd(0, text); !read)
      return Failure(
          fmt::format("cannot read standard input: {}", support::os_error_text(read.error())));
    if (!support::unicode::valid_utf8(text))
      return Failure(fmt::format("cannot read standard input: {}", support::kNotUtf8));
    return text;
  }
  auto bytes = support::fs::read_file(script);
  if (!bytes) return Failure(fmt::format("cannot read `{}`: {}", script, bytes.error()));
  if (!support::unicode::valid_utf8(*bytes))
    return Failure(fmt::format("cannot read `{}`: {}", script, support::kNotUtf8));
  return std::move(*bytes);
}

// The subcommands a script line may not use: every one that is not an operation on the store.
bool refused_in_script(const cli::Command& command) { return !command.is_data_command(); }

}  // namespace

std::string_view cut_comment(std::string_view line) {
  // The markers are ASCII, and no byte of a multi-byte character is, so a byte scan sees the
  // same quotes and escapes as the splitter's character scan.
  char quote = 0;
  bool escaped = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (escaped) {
      escaped = false;
    } else if (quote == 0) {
      if (c == '#') return line.substr(0, i);
      if (c == '\'' || c == '"') quote = c;
      else if (c == '\\') escaped = true;
    } else if (quote == '"') {
      if (c == '\\') escaped = true;
      else if (c == '"') quote = 0;
    } else if (c == '\'') {
      quote = 0;
    }
  }
  return line;
}

std::expected<void, std::string> run_script(support::stdout_lock::Locked& out,
                                            const std::string& script, const std::string& branch,
                                            bool json, const style::Style& style) {
  auto text = read_script(script);
  if (!text) return Failure(std::move(text.error()));

  auto db = lorimet::core::db::Db::build("main");
  const exec::Context context = local_context();
  support::json::Value results = support::json::Value::array();

  std::string_view rest = *text;
  for (std::size_t number = 1; !rest.empty(); ++number) {
    // One physical line, without its line feed, or its carriage return and line feed.
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    const std::string_view kept = cut_comment(line);
    if (support::unicode::trim_white_space(kept).empty()) continue;
    auto words = cli::split_line(kept);
    if (!words) return Failure(fmt::format("line {}: {}", number, words.error()));
    if (words->empty()) continue;
    auto parsed = cli::ScriptLine::parse(*words);
    if (!parsed) return Failure(fmt::format("line {}: {}", number, parsed.error().first_line()));
    const cli::Command& command = parsed->subcommand;
    if (refused_in_script(command))
      return Failure(fmt::format("line {}: `{}` cannot be used inside a script", number,
                                 command.subcommand()));

    const std::string& line_branch = parsed->globals.branch ? *parsed->globals.branch : branch;
    auto outcome = exec::execute_in(db, line_branch, command, context);
    if (!outcome) return Failure(fmt::format("line {}: {}", number, outcome.error().text()));
    // A task the board turned down ends the script as a failing line does.
    if (auto refused = refusal(command, *outcome))
      return Failure(fmt::format("line {}: {}", number, *refused));
    if (json) {
      results.push_back(std::move(outcome->json));
    } else if (auto written = emit(out, command, *outcome, false, style); !written) {
      return Failure(io_err(written.error()));
    }
  }
  if (json)
    if (auto written = out.write(support::json::compact(results) + "\n"); !written)
      return Failure(io_err(written.error()));
  return {};
}

}  // namespace lorimet::run
