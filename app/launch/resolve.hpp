#pragma once
// Which program stands for the `lorimet` command on this machine.
#include <filesystem>
#include <optional>
#include <string>

#include "app/launch/host.hpp"
#include "app/launch/launch.hpp"

namespace lorimet::launch {

// Everything resolution reads from outside, so each step can be driven by hand.
struct Inputs {
  std::optional<std::string> launch_var;  // LORIMET_LAUNCH; none when unset
  std::optional<Host> host;               // the host's record (host.hpp)
  // The running executable as the operating system reports it; none when it cannot tell.
  std::optional<std::filesystem::path> running_executable;
  std::optional<std::string> path_var;    // PATH; none when unset
  std::filesystem::path working_dir;      // makes a relative script path absolute

  // This process's own values.
  static Inputs here();
};

// Takes the first that applies, and never fails:
// 1. LORIMET_LAUNCH holding a non-empty JSON array of strings: program, then arguments.
// 2. A host running a script whose file name is `lorimet` (the installed launcher): that
//    script, made absolute. A daemon started from `lorimet mcp` then runs what the client ran,
//    even when the client gave the server a bare PATH.
// 3. The running executable (the host's own view first): when its name is not that of a
//    Python or uv host, it is the program itself.
// 4. For a host: `lorimet`, `Scripts/lorimet` or `bin/lorimet` beside the executable.
// 5. `lorimet` on PATH (search_path).
// 6. The bare name `lorimet`.
// Only step 1 gives arguments.
Launch resolve(const Inputs& inputs);
Launch resolve();

}  // namespace lorimet::launch
