#pragma once
// The launch command: the program (and leading arguments) another process runs to start this
// system as `lorimet`: an MCP client starting the stdio proxy, a client hook, a daemon start.
// `resolve` (resolve.hpp) decides it; this file holds the value and the forms it is used in.
#include <filesystem>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

namespace lorimet::launch {

// Ends `list` with a copy of each of `words`, in order, room reserved once. An empty word is
// kept as an empty element. Every fixed run of trailing words (`mcp`, `autopilot hook`, the
// daemon's `serve ...`) is appended through here.
template <std::ranges::sized_range Words>
void append_words(std::vector<std::string>& list, const Words& words) {
  list.reserve(list.size() + std::ranges::size(words));
  for (const auto& word : words) list.emplace_back(word);
}

struct Launch {
  // Bytes as the operating system gives them; may be a bare program name.
  std::filesystem::path program;
  // Texts that always follow the program, before any extra arguments.
  std::vector<std::string> args;

  // The program's text form: its bytes read as UTF-8, invalid sequences shown as U+FFFD.
  std::string program_text() const;

  // The program's text form, `args`, then `extra`.
  std::vector<std::string> argv(const std::vector<std::string>& extra = {}) const;
  // The same with the program's own bytes first, for starting it: a path that is not UTF-8
  // still names the file on disk.
  std::vector<std::string> spawn_argv(const std::vector<std::string>& extra = {}) const;
  // `argv` as one line for people: elements joined by one space, an element holding a space
  // wrapped in double quotes (nothing inside escaped).
  std::string display(const std::vector<std::string>& extra = {}) const;
  // Whether another program's output names this program, either slash direction matching the
  // other. A match counts only where the file name ends: /usr/local/bin/lorimet is not named
  // by /usr/local/bin/lorimet2 or lorimet.sh, but is by "lorimet mcp" or "lorimet.".
  bool is_named_in(std::string_view output) const;

  bool operator==(const Launch&) const = default;
};

// `launch` with `--data-dir` and `dir` after its own arguments: what another program runs so
// that every command it starts (`mcp`, `autopilot hook`) works in `dir` rather than in the
// directory it would find for itself. `dir` is made absolute against the working directory and
// normalised by name, since that program runs from a directory of its own.
Launch with_data_dir(Launch launch, const std::filesystem::path& dir);

}  // namespace lorimet::launch
