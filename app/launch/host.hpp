#pragma once
// What the Python host says about itself. This system runs as a module inside an interpreter,
// so the program the operating system reports running is that interpreter, and after its
// links are followed (as /proc/self/exe does) a virtual environment's `python` turns into the
// system's one. The host's own view is kept here: `run_cli` records it once per command while
// it holds the interpreter lock, and launch resolution reads it.
#include <optional>
#include <string>

namespace lorimet::launch {

struct Host {
  std::string executable;  // sys.executable as file-system bytes; empty when the host cannot tell
  std::string argv0;       // sys.argv[0] as file-system bytes; empty when there is none

  bool operator==(const Host&) const = default;
};

// Replaces the process-wide record. Safe from any thread.
void record_host(Host host);
// The record, or none when no host has recorded itself (a plain C++ program, a test).
std::optional<Host> recorded_host();

}  // namespace lorimet::launch
