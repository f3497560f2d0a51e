/*
 * Decides a client's registration either by running its status command or by reading its
 * configuration file. registration() takes ask() when the client has a status command, else
 * read_file(). ask() runs the command under a time limit with a spinner, then sorts the combined
 * output: a failing run or no "lorimet" gives NotRegistered, naming this launch with the same data
 * directory gives Registered, anything else AnotherCopy with the path pointed_at() finds.
 * read_file() plans an edit of the file and reads the answer off the planned change.
 */
#include "app/clients/registration.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/clients/edit/config.hpp"
#include "app/style/spinner.hpp"
#include "app/style/style.hpp"
#include "support/process.hpp"
#include "support/unicode.hpp"

namespace lorimet::clients {

namespace {

// Output kept of each stream of a status command.
constexpr std::size_t kOutputBytes = 1024 * 1024;

// What another copy's entry points at: the first word of the output (quotes, commas and
// apostrophes trimmed) that names lorimet in any case and holds a path separator.
std::optional<std::string> pointed_at(std::string_view output) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  std::size_t i = 0;
  while (i < output.size()) {
    while (i < output.size() && is_space(output[i])) ++i;
    std::size_t end = i;
    while (end < output.size() && !is_space(output[end])) ++end;
    std::string_view word = output.substr(i, end - i);
    // Moving `i` to the end of the word before trimming lets the scan go on even when a word trims
    // down to nothing.
    i = end;
    const auto trimmed = [](char c) { return c == '"' || c == ',' || c == '\''; };
    while (!word.empty() && trimmed(word.front())) word.remove_prefix(1);
    while (!word.empty() && trimmed(word.back())) word.remove_suffix(1);
    // Only ASCII letters are lowered, so "lorimet" is found in any case while the returned word
    // keeps its own; for example "/opt/Lorimet/bin", trims and returns /opt/Lorimet/bin. A word
    // without '/' or '\' is passed over.
    std::string lower(word);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower.find("lorimet") != std::string::npos &&
        word.find_first_of("/\\") != std::string_view::npos) {
      return std::string(word);
    }
  }
  return std::nullopt;
}

// Whether a client's answer runs this program in the data directory `launch` names: one that
// names another directory (or one, where `launch` names none) starts another store.
bool same_data_dir(const launch::Launch& launch, std::string_view text) {
  const auto option = std::ranges::find(launch.args, std::string_view("--data-dir"));
  // A trailing --data-dir with no value counts as none; then any mention of --data-dir in the text
  // means another store. With a value, the text must contain it: args {--data-dir, /d} match
  // "serve --data-dir /d".
  if (option == launch.args.end() || option + 1 == launch.args.end())
    return text.find("--data-dir") == std::string_view::npos;
  return text.find(*(option + 1)) != std::string_view::npos;
}

std::pair<Registration, Checked> ask(const registry::Client& client, const registry::StatusCommand& status,
                                     const launch::Launch& launch,
                                     std::chrono::milliseconds limit) {
  const std::string shown = fmt::format("{} {}", status.binary, fmt::join(status.args, " "));
  const Checked asked = Asked{shown};
  support::process::Options options;
  options.argv.push_back(status.program.native());
  options.argv.insert(options.argv.end(), status.args.begin(), status.args.end());
  options.timeout = limit;
  options.tail_bytes = kOutputBytes;
  std::expected<support::process::Result, std::string> result;
  {
    // When the process-wide preferences cannot be read, the spinner is begun with no colour and as
    // if no one watches.
    const style::Preferences prefs =
        style::PREFERENCES.read().value_or(style::Preferences{style::ColorChoice::Never,
                                                              style::Channel::Nobody});
    // The spinner lives only in this block, so it is destroyed as soon as the command returns,
    // before any result is built.
    const style::Spinner line = style::Spinner::begin(
        prefs.choice, prefs.channel,
        fmt::format("asking {} whether Lorimet is registered", client.display), false);
    result = support::process::run(options);
  }
  if (!result) {
    return {Unknown{fmt::format("`{}` could not be run: {}", shown, result.error())}, asked};
  }
  if (result->timed_out) {
    return {Unknown{fmt::format("`{}` did not answer within {}", shown, seconds_text(limit))},
            asked};
  }
  // A command that runs but does not succeed is NotRegistered, not Unknown; only failing to start
  // or timing out give Unknown.
  if (!result->success()) return {NotRegistered{}, asked};
  const std::string text = support::unicode::lossy_utf8(result->stdout_tail) +
                           support::unicode::lossy_utf8(result->stderr_tail);
  // This search is case-sensitive, unlike pointed_at's, and runs over both output streams joined,
  // stdout first.
  if (text.find("lorimet") == std::string::npos) return {NotRegistered{}, asked};
  // Both tests must pass; an entry naming lorimet that fails either is AnotherCopy, whose target
  // is none when no word qualifies.
  if (launch.is_named_in(text) && same_data_dir(launch, text)) return {Registered{}, asked};
  return {AnotherCopy{pointed_at(text)}, asked};
}

std::pair<Registration, Checked> read_file(const registry::Client& client, registry::Scope scope,
                                           std::string_view home, const launch::Launch& launch) {
  if (!client.file) return {Unknown{"this client has no command and no config file"}, NotChecked{}};
  const std::optional<std::string> path = client.file->path_here(scope, home);
  if (!path) {
    return {Unknown{"Lorimet does not read this client's user configuration; install its command "
                    "to have it answer for itself"},
            NotChecked{}};
  }
  const Checked read = Read{*path};
  struct stat st {};
  // Any path stat cannot reach, missing or not, counts as not registered, while the path is still
  // reported as Read.
  if (::stat(path->c_str(), &st) != 0) return {NotRegistered{}, read};
  auto planned = edit::plan(*client.file, *path, launch);
  if (!planned) return {Unknown{planned.error()}, read};
  // The planned edit gives the answer: nothing to change means registered, a switch-on means the
  // entry is off, an update means it starts something else, and an add means there is no entry.
  switch (planned->change) {
    case edit::Change::Unchanged: return {Registered{}, read};
    case edit::Change::SwitchOn: return {SwitchedOff{}, read};
    case edit::Change::Update:
      return {AnotherCopy{edit::registered_command(*client.file, *path)}, read};
    case edit::Change::Add: break;
  }
  return {NotRegistered{}, read};
}

}  // namespace

std::string seconds_text(std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  // Truncates to whole seconds: 1500 ms gives "1 second", 999 ms gives "0 seconds".
  return fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s");
}

std::pair<Registration, Checked> registration(const registry::Client& client, registry::Scope scope,
                                              std::string_view home, const launch::Launch& launch,
                                              std::chrono::milliseconds limit) {
  if (const std::optional<registry::StatusCommand> status = client.status_command()) {
    return ask(client, *status, launch, limit);
  }
  return read_file(client, scope, home, launch);
}

}  // namespace lorimet::clients
