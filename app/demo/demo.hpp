#pragma once
// `lorimet demo`: a throwaway directory with a store and a small source tree, a private daemon
// on it, the Brain opened on it, and a narrated script in which two fake clients work on one
// project; then, unless told to exit, a wait for Ctrl+C; then the daemon is stopped and the
// directory removed.
//
// Every way out leads to the same ending once the directory exists: Ctrl+C, SIGTERM and SIGHUP
// at any moment (each counts as an interruption and so as success), a failed step, a failed
// write. A pause wakes and a tool call in flight is stopped at once when a signal comes; a
// second signal during the ending changes nothing. The signal dispositions this process had
// are put back before `run` returns, and every thread it started is joined. The directory is
// the daemon's to remove: whenever it stops (asked by the ending, or by anyone, or because this
// process is gone: it is told this process's id, `serve --demo-pid`), it removes the directory
// once it has let go of the store, so a kill at any moment after the daemon started, the ending
// included, leaves nothing behind.
//
// The command is made of its interrupt (interrupt.hpp), its narration (narration.hpp), its
// script (script.hpp) and its session (session.hpp).
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/style/style.hpp"

namespace lorimet::demo {

// The throwaway directory: in the temporary directory, named by this prefix and six random
// characters; the private daemon's data directory is its folder `store`.
inline constexpr std::string_view kDirPrefix = "lorimet-demo-";
inline constexpr std::string_view kStoreFolder = "store";

struct Options {
  bool no_open = false;
  bool fast = false;  // every pause returns at once
  bool exit = false;  // no wait for Ctrl+C after the script
  std::optional<std::string> agents;  // "A,B"
};

// Where the demo's lines go: all of a text, or the write error's text.
using Writer = std::function<std::expected<void, std::string>(std::string_view)>;

// The two names of `--agents`: split at commas, trimmed, empty pieces dropped, the first two.
[[nodiscard]]
std::expected<std::pair<std::string, std::string>, std::string> agent_names(std::string_view text);

// The whole command.
[[nodiscard]]
std::expected<void, std::string> run(const Writer& out, const Options& options,
                                     const style::Style& style);

}  // namespace lorimet::demo
