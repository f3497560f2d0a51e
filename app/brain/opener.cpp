/*
 * Starts a browser on an address and reports whether that failed. The program comes from
 * LORIMET_BROWSER or, when it is empty, the system opener, and a bare program name is resolved
 * through PATH. The program is spawned detached and can be given a wait to tell an opener that
 * failed from one that keeps running. The variable is read again on each call, so opens_nothing
 * and open_in_browser judge the same environment the same way.
 */
#include "app/brain/opener.hpp"

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/cli/readers.hpp"
#include "app/launch/path_search.hpp"
#include "support/os_error.hpp"
#include "support/process.hpp"
#include "support/reaper.hpp"
#include "support/unicode.hpp"

namespace lorimet::brain {

namespace {

std::unexpected<std::string> cannot_open(std::string_view why) {
  return std::unexpected(fmt::format(fmt::runtime(opener_texts::kCannotOpen), why));
}

// LORIMET_BROWSER as set ("" when unset), and trimmed ("" when it is not UTF-8).
std::pair<std::string, std::string> browser_variable() {
  // getenv needs a NUL-terminated name, and a string_view gives no such promise, so the name is
  // copied into a std::string first.
  const char* set = std::getenv(std::string(opener_texts::kVariable).c_str());
  std::string value = set ? set : "";
  std::string trimmed =
      support::unicode::valid_utf8(value) ? support::unicode::trim_white_space(value) : std::string();
  return {std::move(value), std::move(trimmed)};
}

}  // namespace

bool opens_nothing() { return browser_variable().second == opener_texts::kNone; }

std::expected<void, std::string> open_in_browser(std::string_view address,
                                                 std::chrono::milliseconds verdict) {
  std::vector<std::string> argv;
  const auto [value, trimmed] = browser_variable();
  if (trimmed.empty()) {
    argv = {std::string(opener_texts::kSystemOpener)};
  } else if (trimmed == opener_texts::kNone) {
    return {};
  } else {
    // The raw value is split, not the trimmed one; the trimmed text only decides between empty,
    // "none" and a command. For example, "  none " trims to "none" and starts nothing.
    auto words = cli::split_line(value);
    if (!words)
      return std::unexpected(fmt::format(fmt::runtime(opener_texts::kUnparsed), opener_texts::kVariable, words.error()));
    if (words->empty())
      return std::unexpected(fmt::format(fmt::runtime(opener_texts::kNoProgram), opener_texts::kVariable));
    argv = std::move(*words);
  }
  argv.emplace_back(address);
  // The name is kept as the user wrote it before PATH rewrites argv[0], so failure messages say
  // "firefox" rather than a full path.
  const std::string program = argv[0];

  // A bare name is found in PATH's absolute directories: an empty or relative entry would run
  // whatever lies in the working directory (a checked-out repository, say).
  if (argv[0].find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    auto found = launch::search_path(argv[0], path ? std::optional<std::string_view>(path) : std::nullopt);
    // A name that is found in no absolute PATH directory is reported with the system's text for
    // ENOENT.
    if (!found) return cannot_open(support::os_error_text(ENOENT));
    argv[0] = found->string();
  }
  auto child = support::process::spawn_detached(argv, -1);
  if (!child) return cannot_open(child.error());
  // With a zero wait, the program is not reaped here and ended stays default-constructed.
  if (verdict.count() > 0)
    (void)support::reaper::Watch(*child).wait_gone(support::reaper::Clock::now() + verdict);
  const support::process::Reaped ended =
      verdict.count() > 0 ? support::process::reap(*child) : support::process::Reaped{};
  switch (ended.state) {
    case support::process::Reaped::Running:
      // The program is still running after the wait, so it is handed to the reaper, which collects
      // it when it ends instead of leaving a zombie.
      support::reaper::adopt(*child);
      return {};
    case support::process::Reaped::Exited:
      if (ended.code == 0) return {};
      return cannot_open(fmt::format(fmt::runtime(opener_texts::kExited), program, ended.code));
    case support::process::Reaped::Signalled:
      return cannot_open(fmt::format(fmt::runtime(opener_texts::kSignalled), program, ended.code));
    case support::process::Reaped::Gone:
      break;  // reaped by someone else (a host that ignores SIGCHLD): nothing more is known
  }
  return {};
}

}  // namespace lorimet::brain
